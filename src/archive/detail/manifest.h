// The server package as the archive accepts it: "manifest.json" with its
// strict reader, the text and path rules, the manifest digest that
// identifies a manifest's content, and the complete check of a package ZIP.
// Functions only; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/store.h"
#include "zip/zip.h"

namespace molvex::archive::detail {

inline constexpr uint64_t kMaxPackageEntries = 10'001;
inline constexpr uint64_t kMaxExpandedSize = 4'294'967'296;
inline constexpr uint64_t kMaxManifestSize = 1'048'576;
inline constexpr size_t kMaxManifestFiles = 10'000;
inline constexpr std::string_view kManifestName = "manifest.json";

struct Manifest {
  std::string Number;
  std::string Title;
  int64_t Version = 0;
  std::vector<Document> Files;
  std::vector<ProtocolField> ProtocolFields;
  std::optional<int64_t> SourceID;
  std::optional<bool> ActPresent;
  bool operator==(const Manifest&) const = default;
};

// Not empty, no white space at either end, no Latin-1 control character.
bool validManifestText(std::string_view s);
// Valid UTF-8, relative, slash-separated, no empty, "." or ".." element, no
// "\" or ":", no Latin-1 control character.
bool validPackagePath(std::string_view s);

// The canonical compact JSON the digest is taken of; files in ascending byte
// order of their paths with lower-case digests whatever the input order.
std::string canonicalManifest(const Manifest& m);
// Lower-case hex SHA-256 of canonicalManifest.
Result<std::string> manifestDigest(const Manifest& m);

// A manifest's members held elsewhere (a stored record's entry, or the
// views of a record's text), so that its digest needs no copy of them. Doc
// has Path, SHA256, Kind and Signs, Field has Key, Label, Group and Value.
template <class Doc, class Field>
struct ManifestOf {
  std::string_view Number;
  std::string_view Title;
  int64_t Version = 0;
  std::span<const Doc> Files;
  std::span<const Field> ProtocolFields;
  std::optional<int64_t> SourceID;
  std::optional<bool> ActPresent;
};
using ManifestView = ManifestOf<Document, ProtocolField>;
std::string canonicalManifest(const ManifestView& m);
// Instantiated for ManifestView and for the views of record_view.h.
template <class Doc, class Field>
Result<std::string> manifestDigest(const ManifestOf<Doc, Field>& m);

Result<void> validateProtocolFields(const std::vector<ProtocolField>& fields);
// Checks the files, lower-cases their digests.
Result<void> validateDocuments(std::vector<Document>& files);

// Reads and checks "manifest.json"; the files come back sorted by path.
Result<Manifest> readManifest(const zip::Reader& zip, const zip::Entry& entry);
// The entry's content has its declared size and the expected digest (either
// letter case).
Result<void> verifyZIPFile(const zip::Reader& zip, const zip::Entry& entry, std::string_view expected);

struct Inspected {
  std::string digest;
  Manifest manifest;
};
// The whole check of a package file.
Result<Inspected> inspectPackage(const std::string& path);
// The same check of a package already opened with at most
// kMaxPackageEntries entries.
Result<Inspected> inspectPackage(const zip::Reader& zip);

}  // namespace molvex::archive::detail
