/*
 * Derives entry ids and reads, checks and writes the JSON record in each entry's folder.
 * readRecord moves the parsed strings into a Record and accepts it only if recordValid and then
 * manifestMatches hold; recordAccepted puts a record held as views through the same two checks but
 * answers only yes or no. activeRecords walks the folder names through readListedRecord, which
 * passes over folders that vanish, and sorts the result. The id ties these together: the folder
 * name, the stored ID and the hash of the identifying fields must agree.
 */
#include "archive/detail/record.h"

#include <algorithm>
#include <cerrno>

#include "archive/detail/codec.h"
#include "archive/detail/lifecycle.h"
#include "archive/detail/manifest.h"
#include "archive/detail/record_view.h"
#include "archive/detail/texts.h"
#include "archive/messages.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/sha256.h"
#include "base/text.h"

namespace molvex::archive::detail {

// Number "A-1" with version 2 hashes A-1, NUL, 2; source id 7 with version 2 hashes NUL, 7, NUL,
// 2. A valid number never starts with NUL, so the two forms cannot meet. With a source id the
// number plays no part. recordValid recomputes the id, so another key layout would invalidate the
// stored records.
std::string archiveID(std::string_view number, int64_t version, int64_t sourceId) {
  std::string key;
  if (sourceId > 0) {
    key.push_back('\0');
    key += std::to_string(sourceId);
  } else {
    key.append(number);
  }
  key.push_back('\0');
  key += std::to_string(version);
  return sha256Hex(key);
}

Revision entryRevision(const Entry& e) { return Revision{e.SourceID, e.Version, e.Number}; }

std::string revisionKey(const Revision& r) { return archiveID(r.Number, r.Version, r.SourceID); }

// recordValid compares the stored import event with this exact text, so a change of wording would
// make existing records invalid.
std::string eventDetail(std::string_view number, int64_t version) {
  return std::string(number) + ", версия " + std::to_string(version);
}

bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Lower case only, so that one hash has one spelling as a folder name and ids can be compared as
// plain strings.
bool validEntryID(std::string_view id) {
  return isHex64(id) && std::none_of(id.begin(), id.end(), [](char c) { return c >= 'A' && c <= 'F'; });
}

// isHex64 lets both letter cases into a record, so digests must not be compared byte by byte.
bool sameDigest(std::string_view a, std::string_view b) { return equalFoldASCII(a, b); }

bool isNotExist(const Error& err) { return err.sysErrno() == ENOENT; }

// The record's members join the entry's in one flat object, which is why decoding reads the same
// value twice, once for each part.
json::Value toJSON(const Record& r) {
  json::Value v = toJSON(r.entry);
  json::Object& o = v.asObject();
  o.set("manifestHash", r.ManifestHash);
  if (!r.SourceManifestHash.empty()) o.set("sourceManifestHash", r.SourceManifestHash);
  o.set("packageHash", r.PackageHash);
  o.set("importEvent", toJSON(r.ImportEvent));
  return v;
}

namespace {

// The record's own members, after its entry's.
Result<void> decodeRecordMembers(const json::Value& v, Record& out) {
  return forMembers(v, {"manifestHash", "sourceManifestHash", "packageHash", "importEvent"}, false,
                    [&](size_t i, const json::Value& m) -> Result<void> {
                      switch (i) {
                        case 0:
                          return getString(m, out.ManifestHash);
                        case 1:
                          return getString(m, out.SourceManifestHash);
                        case 2:
                          return getString(m, out.PackageHash);
                        default:
                          return decode(m, out.ImportEvent, false);
                      }
                    });
}

// The same as decode, from a value the caller gives up (a record read for
// a list moves its strings instead of copying them).
Result<void> takeRecord(json::Value& v, Record& out) {
  // The entry takes its strings out of v first; the record's own members are then read from what
  // remains.
  MX_CHECK(decodeTaking(v, out.entry, false));
  return decodeRecordMembers(v, out);
}

}  // namespace

Result<void> decode(const json::Value& v, Record& out) {
  MX_CHECK(decode(v, out.entry, false));
  return decodeRecordMembers(v, out);
}

namespace {

bool retentionValid(const RetentionView& r) { return validRetention(r.Until, r.Basis, r.Actor, r.UpdatedAt); }

bool recordValid(const RecordView& r, std::string_view id) {
  const EntryView& e = r.entry;
  // The time is required to be set before it is compared at the end, so two missing times cannot
  // pass as equal.
  return e.ID == id && e.SourceID >= 0 && archiveID(e.Number, e.Version, e.SourceID) == id &&
         validManifestText(e.Number) && validManifestText(e.Title) && e.Version > 0 && e.FileCount > 0 &&
         e.ImportedAt.has_value() && isHex64(r.PackageHash) && isHex64(r.ManifestHash) &&
         (r.SourceManifestHash.empty() || isHex64(r.SourceManifestHash)) &&
         (!e.Retention || retentionValid(*e.Retention)) && r.ImportEvent.Kind == "import" &&
         r.ImportEvent.Detail == eventDetail(e.Number, e.Version) && r.ImportEvent.At == e.ImportedAt;
}

// The members recordValid looks at; the lists stay empty.
RecordView headerView(const Record& r) {
  // Lets recordValid serve both forms of a record. A field it newly looks at has to be copied here
  // too, or readRecord would check an empty one. The views point into r and must not outlive it.
  RecordView v;
  const Entry& e = r.entry;
  v.entry.ID = e.ID;
  v.entry.Number = e.Number;
  v.entry.Title = e.Title;
  v.entry.Version = e.Version;
  v.entry.SourceID = e.SourceID;
  v.entry.ActPresent = e.ActPresent;
  v.entry.ImportedAt = e.ImportedAt;
  v.entry.FileCount = e.FileCount;
  if (e.Retention)
    v.entry.Retention =
        RetentionView{e.Retention->Until, e.Retention->Basis, e.Retention->Actor, e.Retention->UpdatedAt};
  v.ManifestHash = r.ManifestHash;
  v.SourceManifestHash = r.SourceManifestHash;
  v.PackageHash = r.PackageHash;
  v.ImportEvent = EventView{r.ImportEvent.Kind, r.ImportEvent.Detail, r.ImportEvent.At};
  return v;
}

// Whether the entry's fields give its manifest digest; a record with no
// source id, no documents and no protocol fields has nothing to compare.
template <class E, class Doc, class Field>
Result<bool> manifestMatches(const E& e, const std::vector<Doc>& documents, const std::vector<Field>& fields,
                             std::string_view manifestHash) {
  if (e.SourceID <= 0 && documents.empty() && fields.empty()) return true;
  // A source id of 0 becomes an unset one, so the member is left out of the canonical text;
  // written as 0 it would give another digest.
  ManifestOf<Doc, Field> m{e.Number,    e.Title, e.Version,
                           documents,   fields,  e.SourceID > 0 ? std::optional<int64_t>(e.SourceID) : std::nullopt,
                           e.ActPresent};
  std::string digest = MX_TRY(manifestDigest(m));
  return static_cast<int64_t>(documents.size()) == e.FileCount && sameDigest(digest, manifestHash);
}

}  // namespace

bool recordAccepted(const RecordView& r, std::string_view id) {
  if (!validEntryID(id) || !recordValid(r, id)) return false;
  auto matches = manifestMatches(r.entry, r.entry.Documents, r.entry.ProtocolFields, r.ManifestHash);
  // A digest that could not be computed counts as not accepted; the error itself is dropped.
  return matches && *matches;
}

Result<Record> readRecord(const std::string& packagesDir, const std::string& id) {
  // Comes before the id is joined into a path, so something like "../x" never reaches the file
  // system.
  if (!validEntryID(id)) return fail(msg::kBadEntryID, ErrorKind::Invalid);
  const std::string folder = path::join({packagesDir, id});
  auto value = readJSONFile(path::join({folder, kEntryFile}));
  // The card is named by its folder: one broken card fails every listing,
  // and the user has to find it.
  const std::string prefix = msg::kReadRecordPrefix + (" " + goQuote(folder));
  if (!value) return fail(value.error().wrap(prefix));
  Record r;
  if (auto d = takeRecord(*value, r); !d) return fail(d.error().wrap(prefix));
  // The header goes first: it needs no manifest digest, and its failure has a message of its own.
  if (!recordValid(headerView(r), id)) return fail(msg::kBadRecord + goQuote(id), ErrorKind::Corrupt);
  const bool matches = MX_TRY(manifestMatches(r.entry, r.entry.Documents, r.entry.ProtocolFields, r.ManifestHash));
  if (!matches)
    return fail(msg::kRecordManifestMismatch1 + goQuote(id) + msg::kRecordManifestMismatch2, ErrorKind::Corrupt);
  return r;
}

Result<void> writeRecord(const std::string& folder, const Record& r, bool flush) {
  const std::string file = path::join({folder, kEntryFile});
  // Exclusive creation fails if the file exists, so a record is never overwritten, and mode 0600
  // keeps it to its owner.
  auto fd = fs::current().open(
      file, {.access = fs::Access::Write, .create = true, .exclusive = true, .noFollow = true, .mode = 0600});
  if (!fd) return fail(Error::fromErrno("создание " + goQuote(file), fd.error().sysErrno()));
  return writeJSONFd(std::move(*fd), toJSON(r), flush);
}

Result<std::vector<std::string>> listFolder(const std::string& dir) {
  auto listed = fs::current().list(dir);
  if (!listed) return fail(Error::fromErrno("чтение папки " + goQuote(dir), listed.error().sysErrno()));
  std::vector<std::string> names = std::move(*listed);
  // The file system's own order is arbitrary; sorted, a listing meets the same broken record first
  // each time.
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::optional<Record>> readListedRecord(const std::string& packagesDir, const std::string& name) {
  const std::string folder = path::join({packagesDir, name});
  auto st = MX_TRY(entryInfo(folder));
  // An empty result means there is nothing to list: the name is gone or is not a folder.
  if (!st || st->type != fs::FileType::Folder) return std::optional<Record>{};
  auto r = readRecord(packagesDir, name);
  if (!r) {
    // A folder that vanished meanwhile (a destruction moved it away).
    if (isNotExist(r.error())) {
      // The same errno comes from a folder that is still there but lacks its record file. Only a
      // folder that is itself gone is passed over; the other case stays an error.
      auto now = fs::current().lstat(folder);
      if (!now && now.error().sysErrno() == ENOENT) return std::optional<Record>{};
    }
    return fail(r.error());
  }
  return std::optional<Record>(std::move(*r));
}

Result<std::vector<Record>> activeRecords(const std::string& root, const DestructionMap& destroyed) {
  const std::string packages = path::join({root, kPackagesDir});
  auto names = listFolder(packages);
  if (!names) {
    // A root without the packages folder lists as empty.
    if (isNotExist(names.error())) return std::vector<Record>{};
    return fail(names.error());
  }
  std::vector<Record> out;
  for (const std::string& name : *names) {
    // Other names are skipped in silence, but a folder with 64 hex digits in capitals passes this
    // test and then fails in readRecord, which ends the listing.
    if (!isHex64(name) || destroyed.contains(name)) continue;
    std::optional<Record> r = MX_TRY(readListedRecord(packages, name));
    if (r) out.push_back(std::move(*r));
  }
  // Newest import first. Equal times fall back to the ID, so the order does not vary between runs.
  std::sort(out.begin(), out.end(), [](const Record& a, const Record& b) {
    if (a.entry.ImportedAt != b.entry.ImportedAt) return a.entry.ImportedAt > b.entry.ImportedAt;
    return a.entry.ID < b.entry.ID;
  });
  return out;
}

}  // namespace molvex::archive::detail
