#include "archive/detail/record.h"

#include <algorithm>
#include <cerrno>

#include "archive/detail/codec.h"
#include "archive/detail/lifecycle.h"
#include "archive/detail/manifest.h"
#include "archive/detail/texts.h"
#include "archive/messages.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/sha256.h"
#include "base/text.h"

namespace molvex::archive::detail {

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

bool validEntryID(std::string_view id) {
  return isHex64(id) && std::none_of(id.begin(), id.end(), [](char c) { return c >= 'A' && c <= 'F'; });
}

bool sameDigest(std::string_view a, std::string_view b) { return equalFoldASCII(a, b); }

bool isNotExist(const Error& err) { return err.sysErrno() == ENOENT; }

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
  MX_CHECK(decodeTaking(v, out.entry, false));
  return decodeRecordMembers(v, out);
}

}  // namespace

Result<void> decode(const json::Value& v, Record& out) {
  MX_CHECK(decode(v, out.entry, false));
  return decodeRecordMembers(v, out);
}

namespace {

bool recordValid(const Record& r, const std::string& id) {
  const Entry& e = r.entry;
  return e.ID == id && e.SourceID >= 0 && archiveID(e.Number, e.Version, e.SourceID) == id &&
         validManifestText(e.Number) && validManifestText(e.Title) && e.Version > 0 && e.FileCount > 0 &&
         e.ImportedAt.has_value() && isHex64(r.PackageHash) && isHex64(r.ManifestHash) &&
         (r.SourceManifestHash.empty() || isHex64(r.SourceManifestHash)) &&
         (!e.Retention || validRetention(*e.Retention)) && r.ImportEvent.Kind == "import" &&
         r.ImportEvent.Detail == eventDetail(e.Number, e.Version) && r.ImportEvent.At == e.ImportedAt;
}

}  // namespace

Result<Record> readRecord(const std::string& packagesDir, const std::string& id) {
  if (!validEntryID(id)) return fail(msg::kBadEntryID, ErrorKind::Invalid);
  const std::string folder = path::join({packagesDir, id});
  auto value = readJSONFile(path::join({folder, kEntryFile}));
  // The card is named by its folder: one broken card fails every listing,
  // and the user has to find it.
  const std::string prefix = msg::kReadRecordPrefix + (" " + goQuote(folder));
  if (!value) return fail(value.error().wrap(prefix));
  Record r;
  if (auto d = takeRecord(*value, r); !d) return fail(d.error().wrap(prefix));
  if (!recordValid(r, id)) return fail(msg::kBadRecord + goQuote(id), ErrorKind::Corrupt);

  const Entry& e = r.entry;
  if (e.SourceID > 0 || !e.Documents.empty() || !e.ProtocolFields.empty()) {
    ManifestView m{e.Number,    e.Title,          e.Version,
                   e.Documents, e.ProtocolFields, e.SourceID > 0 ? std::optional<int64_t>(e.SourceID) : std::nullopt,
                   e.ActPresent};
    std::string digest = MX_TRY(manifestDigest(m));
    if (static_cast<int64_t>(e.Documents.size()) != e.FileCount || !sameDigest(digest, r.ManifestHash))
      return fail(msg::kRecordManifestMismatch1 + goQuote(id) + msg::kRecordManifestMismatch2, ErrorKind::Corrupt);
  }
  return r;
}

Result<void> writeRecord(const std::string& folder, const Record& r, bool flush) {
  const std::string file = path::join({folder, kEntryFile});
  auto fd = fs::current().open(
      file, {.access = fs::Access::Write, .create = true, .exclusive = true, .noFollow = true, .mode = 0600});
  if (!fd) return fail(Error::fromErrno("создание " + goQuote(file), fd.error().sysErrno()));
  return writeJSONFd(std::move(*fd), toJSON(r), flush);
}

Result<std::vector<std::string>> listFolder(const std::string& dir) {
  auto listed = fs::current().list(dir);
  if (!listed) return fail(Error::fromErrno("чтение папки " + goQuote(dir), listed.error().sysErrno()));
  std::vector<std::string> names = std::move(*listed);
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::vector<Record>> activeRecords(const std::string& root, const DestructionMap& destroyed) {
  const std::string packages = path::join({root, kPackagesDir});
  auto names = listFolder(packages);
  if (!names) {
    if (isNotExist(names.error())) return std::vector<Record>{};
    return fail(names.error());
  }
  std::vector<Record> out;
  for (const std::string& name : *names) {
    if (!isHex64(name) || destroyed.contains(name)) continue;
    const std::string folder = path::join({packages, name});
    auto st = MX_TRY(entryInfo(folder));
    if (!st || st->type != fs::FileType::Folder) continue;
    auto r = readRecord(packages, name);
    if (!r) {
      // A folder that vanished meanwhile (a destruction moved it away).
      if (isNotExist(r.error())) {
        auto now = fs::current().lstat(folder);
        if (!now && now.error().sysErrno() == ENOENT) continue;
      }
      return fail(r.error());
    }
    out.push_back(std::move(*r));
  }
  std::sort(out.begin(), out.end(), [](const Record& a, const Record& b) {
    if (a.entry.ImportedAt != b.entry.ImportedAt) return a.entry.ImportedAt > b.entry.ImportedAt;
    return a.entry.ID < b.entry.ID;
  });
  return out;
}

}  // namespace molvex::archive::detail
