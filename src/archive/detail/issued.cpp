/*
 * Fills a staged descriptor with the issued form of a revision. stageIssuedPackage picks one of
 * three forms: the package byte for byte, a ZIP wrapping it with its local signatures, or, when
 * kinds are given, a projection reduced to the selected documents, itself wrapped if local
 * signatures apply to them. In each form the stored package is hashed and compared with the
 * recorded digest before success is returned. The staging functions that take the descriptor by
 * value also close it; those that take it by reference leave it open for their caller.
 */
#include "archive/detail/issued.h"

#include <algorithm>
#include <cerrno>

#include "archive/detail/codec.h"
#include "archive/detail/exporting.h"
#include "archive/detail/projection.h"
#include "archive/detail/signatures.h"
#include "archive/messages.h"
#include "base/json.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/text.h"

namespace molvex::archive::detail {

namespace {

// For a pass that needs the digest alone.
const Sink kDiscard = [](std::string_view) -> Result<void> { return {}; };

// Holds w by reference, so the sink must not outlive the writer, and an entry must be open while
// chunks arrive.
Sink into(zip::Writer& w) {
  return [&w](std::string_view chunk) { return w.write(chunk); };
}

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

Result<void> closeStaged(fs::Fd& fd) {
  if (!fd) return {};
  return fs::current().close(fd);
}

Error packageMismatch() { return Error(msg::kPackageHashMismatch, ErrorKind::Corrupt); }

// "local-signatures.json": the package entry's name and digest and the
// signature cards in entry order.
std::string issuedManifest(const std::string& originalHash, const std::vector<Document>& signatures) {
  json::Array cards;
  cards.reserve(signatures.size());
  for (const Document& d : signatures) cards.push_back(toJSON(d));
  json::Object o{
      {"originalZip", std::string(kOriginalZIP)}, {"originalSha256", originalHash}, {"signatures", std::move(cards)}};
  return encodeFile(o);
}

}  // namespace

// Null stays null and means the whole package, while an empty list is an error. The result follows
// the order of kIssueDocumentKinds and drops repeats, so {"act", "act"} becomes {"act"}.
Result<IssueKinds> normalizeIssueDocuments(const IssueKinds& kinds) {
  if (!kinds) return IssueKinds{};
  if (kinds->empty()) return fail(msg::kNoIssueKinds, ErrorKind::Invalid);
  for (const std::string& k : *kinds) {
    if (std::find(kIssueDocumentKinds.begin(), kIssueDocumentKinds.end(), k) == kIssueDocumentKinds.end())
      return fail(msg::kUnknownIssueKind, ErrorKind::Invalid);
  }
  std::vector<std::string> out;
  for (std::string_view k : kIssueDocumentKinds)
    if (contains(*kinds, k)) out.emplace_back(k);
  return IssueKinds{std::move(out)};
}

// Returns an empty string for a file that is not issued by kind. Apart from the signed protocol,
// only names without a folder qualify: "AKT.pdf" gives "act", but "files/akt.pdf" gives nothing.
std::string issueDocumentKind(const Document& d) {
  // ASCII lowering only: no other letter may turn into one of these names.
  const std::string p = asciiLower(d.Path);
  // Has to come before the next test, which refuses the kind "attachment".
  if (p == "protocol.zip" && d.Kind == "attachment") return "protocol";
  if (!d.Kind.empty() && d.Kind != "scan" && d.Kind != "electronic") return "";
  if (p == "signed/protocol.pdf") return "protocol";
  if (p.find('/') != std::string::npos) return "";
  // Cuts at the last dot, so "protocol.v2.pdf" has the stem "protocol.v2" and does not match.
  // Without a dot the whole name is the stem.
  const size_t dot = p.rfind('.');
  const std::string_view stem = std::string_view(p).substr(0, dot);
  if (stem == "protocol") return "protocol";
  if (stem == "akt" || stem == "aktn") return "act";
  if (stem == "techrecord") return "technicalRecord";
  return "";
}

SelectedFiles selectedIssueFiles(const std::vector<Document>& files, const std::vector<std::string>& kinds) {
  // Looked up over all files first, so that Protocol.zip is left out whether it is listed before
  // or after the signed PDF.
  const bool signedProtocol = std::any_of(files.begin(), files.end(), [](const Document& d) {
    return equalFoldASCII(d.Path, "signed/Protocol.pdf") && issueDocumentKind(d) == "protocol";
  });
  SelectedFiles out;
  std::vector<std::string> present;
  for (const Document& d : files) {
    const std::string kind = issueDocumentKind(d);
    if (kind.empty() || !contains(kinds, kind)) continue;
    // The signed PDF stands for the protocol.
    if (signedProtocol && equalFoldASCII(d.Path, "Protocol.zip")) continue;
    out.paths.insert(d.Path);
    if (!contains(present, kind)) present.push_back(kind);
  }
  // Reports the requested kinds that were found, in the order of the request. Asking for
  // "protocol" and "act" when there is no act file gives just "protocol".
  for (const std::string& k : kinds)
    if (contains(present, k)) out.kinds.push_back(k);
  return out;
}

Result<IssueKinds> stageIssuedPackage(const Record& rec, const std::string& packageFolder, fs::Fd staged,
                                      const IssueKinds& kinds) {
  if (kinds) {
    std::vector<std::string> present = MX_TRY(stageSelectedIssue(rec, packageFolder, std::move(staged), *kinds));
    return IssueKinds{std::move(present)};
  }
  auto signatures = loadLocalSignatures(packageFolder, rec.entry.Documents);
  if (!signatures) {
    // The descriptor has not been handed on yet, so it is closed here and a failure to close is
    // reported with the first error.
    if (auto closed = closeStaged(staged); !closed) return fail(Error::join({signatures.error(), closed.error()}));
    return fail(signatures.error());
  }
  const std::string package = path::join({packageFolder, kPackageFile});
  if (!signatures->empty()) {
    MX_CHECK(stageIssueWithLocalSignatures(package, rec.PackageHash, packageFolder, std::move(staged), *signatures));
    return IssueKinds{};
  }
  Copied c = copyPackage(package, std::move(staged));
  // Tested before the digest, which may be set and correct even though the copy failed to flush or
  // close.
  if (c.error) return fail(*c.error);
  // Recorded digests may be written in either letter case.
  if (!sameDigest(c.digest, rec.PackageHash)) return fail(packageMismatch());
  return IssueKinds{};
}

Result<void> stageIssueWithLocalSignatures(const std::string& packagePath, const std::string& expectedHash,
                                           const std::string& packageFolder, fs::Fd staged,
                                           const std::vector<Document>& signatures) {
  // The writer uses the raw descriptor, so it is closed first, then the file is flushed, and the
  // descriptor is closed last. The writer and the descriptor are closed even if writing failed.
  zip::Writer w(staged.get());
  Result<void> written = writeIssuedZIP(w, packagePath, expectedHash, packageFolder, signatures);
  written = joinResults({written, w.close()});
  if (written) written = fs::current().sync(staged);
  return joinResults({written, closeStaged(staged)});
}

// The package is hashed as it streams into its entry, so a mismatch shows only after those bytes
// are written; the output is then unusable and the caller must drop it. The manifest goes last and
// records the digest computed here, in lower case, whatever the case of expectedHash.
Result<void> writeIssuedZIP(zip::Writer& w, const std::string& packagePath, const std::string& expectedHash,
                            const std::string& packageFolder, const std::vector<Document>& signatures) {
  MX_CHECK(w.beginEntry({.name = std::string(kOriginalZIP), .method = zip::kStored}));
  const std::string hash = MX_TRY(readPackageHash(packagePath, into(w)));
  MX_CHECK(w.endEntry());
  if (!sameDigest(hash, expectedHash)) return fail(packageMismatch());
  for (const Document& card : signatures) {
    MX_CHECK(w.beginEntry({.name = card.Path, .method = zip::kDeflated}));
    MX_CHECK(readLocalSignature(packageFolder, card, into(w)));
    MX_CHECK(w.endEntry());
  }
  return w.addEntry({.name = std::string(kIssuedManifestName), .method = zip::kDeflated},
                    issuedManifest(hash, signatures));
}

Result<Manifest> readIssueManifest(const std::string& packagePath) {
  auto opened = zip::Reader::openFile(packagePath, {.maxEntries = kMaxPackageEntries});
  if (!opened) {
    // Too many entries is a limit of the archive and gets its own message; other failures to open
    // keep their cause behind a prefix.
    if (opened.error().is(zip::ErrTooManyEntries)) return fail(msg::kTooManyEntries, ErrorKind::Invalid);
    return fail(opened.error().wrap(msg::kOpenZIPPrefix));
  }
  const zip::Entry* entry = opened->find(kManifestName);
  if (!entry) return fail(msg::kMissingFile + std::string(kManifestName), ErrorKind::Invalid);
  return readManifest(*opened, *entry);
}

// Digest and size are taken from the same chunks that go to target, so no second pass is needed
// for them. The size is checked after writing, when an oversized projection is already in the
// file. The target is neither flushed nor closed here.
Result<std::string> writeIssueProjection(const std::string& packagePath, const fs::Fd& target,
                                         const Manifest& projected) {
  Sha256 hash;
  uint64_t size = 0;
  MX_CHECK(writeProjectedZIP(
      packagePath, target.get(),
      [&](std::string_view chunk) {
        hash.update(chunk);
        size += chunk.size();
      },
      projected));
  if (size > static_cast<uint64_t>(kMaxPackageSize)) return fail(msg::kPackageTooLarge, ErrorKind::Invalid);
  // The writer has handed every byte to the kernel, so the file can be read
  // back by its name.
  MX_CHECK(inspectPackage(target.name()));
  return hash.finishHex();
}

Result<void> stageSelectedIssueWithSignatures(const std::string& packagePath, const std::string& packageFolder,
                                              const fs::Fd& staged, const std::vector<Document>& signatures,
                                              const Manifest& projected) {
  // writeIssuedZIP reads its package by path, so the projection needs a file of its own before it
  // can be wrapped. It is an intermediate, and the remover deletes it on success as well.
  TempFile projection =
      MX_TRY(createTempFile(path::dir(staged.name()), {.prefix = std::string(kIssueProjectionPrefix)}));
  const std::string& temp = projection.path;
  RemoveOnExit remover(temp);

  auto hash = writeIssueProjection(packagePath, projection.fd, projected);
  Result<void> closed = fs::current().close(projection.fd);
  if (!hash) return fail(closed ? hash.error() : Error::join({hash.error(), closed.error()}));
  MX_CHECK(closed);

  zip::Writer w(staged.get());
  // Passing the digest taken while writing makes writeIssuedZIP confirm that the projection read
  // back by name is the one just written.
  Result<void> written = writeIssuedZIP(w, temp, *hash, packageFolder, signatures);
  return joinResults({written, w.close()});
}

Result<std::vector<std::string>> stageSelectedIssue(const Record& rec, const std::string& packageFolder, fs::Fd staged,
                                                    const std::vector<std::string>& kinds) {
  // The steps run inside a lambda so that every early return reaches the single close below it.
  auto filled = [&]() -> Result<std::vector<std::string>> {
    const std::string package = path::join({packageFolder, kPackageFile});
    // A separate full pass checks the package before its manifest is used for the selection.
    const std::string hash = MX_TRY(readPackageHash(package, kDiscard));
    if (!sameDigest(hash, rec.PackageHash)) return fail(packageMismatch());
    const Manifest stored = MX_TRY(readIssueManifest(package));
    SelectedFiles selected = selectedIssueFiles(stored.Files, kinds);
    if (selected.kinds.empty()) return fail(msg::kNoSelectedDocuments, ErrorKind::Invalid);

    Manifest projected;
    projected.Number = stored.Number;
    projected.Title = stored.Title;
    projected.Version = stored.Version;
    projected.SourceID = stored.SourceID;
    // Describes the projection, not the stored package: it is false when an act exists but was not
    // selected.
    projected.ActPresent = contains(selected.kinds, "act");
    // A signature follows the document it signs. With Protocol.pdf selected, a signature whose
    // Signs is "Protocol.pdf" is kept, and one for an unselected file is dropped.
    for (const Document& d : stored.Files) {
      if (selected.paths.contains(d.Path) || (d.Kind == "signature" && selected.paths.contains(d.Signs)))
        projected.Files.push_back(d);
    }

    // Loaded against all stored files and then narrowed to the selected documents. If none remain,
    // the projection is written straight to staged without a wrapper.
    std::vector<Document> signatures = MX_TRY(loadLocalSignatures(packageFolder, stored.Files));
    std::erase_if(signatures, [&](const Document& s) { return !selected.paths.contains(s.Signs); });
    if (!signatures.empty()) {
      MX_CHECK(stageSelectedIssueWithSignatures(package, packageFolder, staged, signatures, projected));
    } else {
      MX_CHECK(writeIssueProjection(package, staged, projected));
    }
    MX_CHECK(fs::current().sync(staged));
    return std::move(selected.kinds);
  }();
  Result<void> closed = closeStaged(staged);
  if (!filled) return fail(closed ? filled.error() : Error::join({filled.error(), closed.error()}));
  MX_CHECK(closed);
  return filled;
}

}  // namespace molvex::archive::detail
