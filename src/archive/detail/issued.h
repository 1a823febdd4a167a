// What a recipient gets when a revision is issued: the stored package as it
// is, an issued ZIP carrying the package with the laboratory's local
// signatures of its scans ("original.zip", the signatures, then
// "local-signatures.json"), or for an issue of some document kinds a fresh
// package holding only their files, wrapped the same way when local
// signatures belong to them. Everything is written into a staged file that
// the caller created and removes. Functions only; thread-safe; the caller
// holds the revision lock.
#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "archive/detail/manifest.h"
#include "archive/detail/record.h"
#include "archive/store.h"
#include "platform/fs/layer.h"
#include "zip/zip.h"

namespace molvex::archive::detail {

// The document kinds a request may name, in canonical order.
inline constexpr std::array<std::string_view, 3> kIssueDocumentKinds = {"technicalRecord", "protocol", "act"};
inline constexpr std::string_view kOriginalZIP = "original.zip";
inline constexpr std::string_view kIssuedManifestName = "local-signatures.json";
inline constexpr std::string_view kIssueProjectionPrefix = ".molvex-issue-projection-";

// Null stays null (the whole package); otherwise the distinct known kinds in
// canonical order. Empty or unknown: the request's sentence, unwrapped.
Result<IssueKinds> normalizeIssueDocuments(const IssueKinds& kinds);

// The issue kind of a package file, or "".
std::string issueDocumentKind(const Document& d);

struct SelectedFiles {
  std::set<std::string> paths;
  std::vector<std::string> kinds;  // requested and present, canonical order
};
SelectedFiles selectedIssueFiles(const std::vector<Document>& files, const std::vector<std::string>& kinds);

// Fills the staged file (closed on every way out) with the issued form of
// the revision. Gives the kinds issued: null for the whole package.
Result<IssueKinds> stageIssuedPackage(const Record& rec, const std::string& packageFolder, fs::Fd staged,
                                      const IssueKinds& kinds);
// The partial issue: a projected package, wrapped when local signatures
// belong to its files. The staged file is flushed and closed.
Result<std::vector<std::string>> stageSelectedIssue(const Record& rec, const std::string& packageFolder, fs::Fd staged,
                                                    const std::vector<std::string>& kinds);

// "manifest.json" of a package read with the strict manifest reader.
Result<Manifest> readIssueManifest(const std::string& packagePath);
// The projected package into target (left open), then checked as a server
// package by target's path; the hex SHA-256 of what was written.
Result<std::string> writeIssueProjection(const std::string& packagePath, const fs::Fd& target,
                                         const Manifest& projected);
// The projection into a temporary file beside the staged one, then wrapped
// with the signatures into the staged file (left open).
Result<void> stageSelectedIssueWithSignatures(const std::string& packagePath, const std::string& packageFolder,
                                              const fs::Fd& staged, const std::vector<Document>& signatures,
                                              const Manifest& projected);
// The issued ZIP of the whole package into the staged file, flushed when
// complete and closed always.
Result<void> stageIssueWithLocalSignatures(const std::string& packagePath, const std::string& expectedHash,
                                           const std::string& packageFolder, fs::Fd staged,
                                           const std::vector<Document>& signatures);
// The entries of an issued ZIP: "original.zip" stored (checked against
// expectedHash), one deflated entry per signature, "local-signatures.json".
Result<void> writeIssuedZIP(zip::Writer& w, const std::string& packagePath, const std::string& expectedHash,
                            const std::string& packageFolder, const std::vector<Document>& signatures);

}  // namespace molvex::archive::detail
