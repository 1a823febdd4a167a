// Identifiers and entry records of the store: the entry ID of a revision,
// the record kept in "entry.json" with its checks, the live records of a
// root, and the layout names. Functions only; thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/store.h"
#include "base/json.h"

namespace molvex::archive::detail {

inline constexpr std::string_view kPackagesDir = "packages";
inline constexpr std::string_view kEventsDir = "events";
inline constexpr std::string_view kLifecycleDir = "lifecycle";
inline constexpr std::string_view kLocksDir = "locks";
inline constexpr std::string_view kEntryFile = "entry.json";
inline constexpr std::string_view kPackageFile = "package.zip";
inline constexpr std::string_view kRetentionFile = "retention.json";

// "entry.json": the entry as imported plus its digests and import event.
struct Record {
  Entry entry;
  std::string ManifestHash;
  std::string SourceManifestHash;  // only when the rules dropped files
  std::string PackageHash;
  Event ImportEvent;
  bool operator==(const Record&) const = default;

  // The digest of the manifest as the server sent it.
  const std::string& originalManifestHash() const {
    return SourceManifestHash.empty() ? ManifestHash : SourceManifestHash;
  }
};

struct Destruction;
using DestructionMap = std::map<std::string, Destruction>;

// Lower-case hex SHA-256 of the revision key: with a source id above 0 the
// bytes 0, source id, 0, version; else the number, 0, version.
std::string archiveID(std::string_view number, int64_t version, int64_t sourceId);
Revision entryRevision(const Entry& e);
// The revision's entry ID (its lock and destruction record key).
std::string revisionKey(const Revision& r);
// "%s, версия %d".
std::string eventDetail(std::string_view number, int64_t version);

// 64 characters, hexadecimal, lower case.
bool validEntryID(std::string_view id);
// 64 hexadecimal characters of either case (folder and file names, digests).
bool isHex64(std::string_view s);
// Hex digests compared without regard to letter case.
bool sameDigest(std::string_view a, std::string_view b);

json::Value toJSON(const Record& r);
Result<void> decode(const json::Value& v, Record& out);

struct RecordView;
// Whether the record read in place passes every check readRecord makes of
// packages/<id>/entry.json.
bool recordAccepted(const RecordView& r, std::string_view id);

// Reads and validates packages/<id>/entry.json.
Result<Record> readRecord(const std::string& packagesDir, const std::string& id);
// Creates folder/entry.json exclusively (0600) and writes the record,
// flushed unless the caller flushes it later.
Result<void> writeRecord(const std::string& folder, const Record& r, bool flush = true);
// The record of a folder listed under "packages" (name: 64 hex digits):
// nothing when it is not a folder or vanished meanwhile.
Result<std::optional<Record>> readListedRecord(const std::string& packagesDir, const std::string& name);
// The live records of the root, newest first (equal times by ID).
Result<std::vector<Record>> activeRecords(const std::string& root, const DestructionMap& destroyed);

// The names in a folder (without "." and ".."), in byte order.
Result<std::vector<std::string>> listFolder(const std::string& dir);

// True when err (through its chain) is a missing file.
bool isNotExist(const Error& err);

}  // namespace molvex::archive::detail
