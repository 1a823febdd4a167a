// The transfer ZIP of a whole store root: which paths it may carry and how
// large, its inventory, the state check a store must pass before an export
// and after a restore, the walk that writes the data entries, the reading
// and checking of a ZIP before anything is restored, one restored file, and
// the check that an import target holds nothing yet. Functions only;
// thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "archive/store.h"
#include "base/json.h"
#include "zip/zip.h"

namespace molvex::archive::detail {

inline constexpr std::string_view kTransferManifestName = "molvex-archive-transfer.json";
inline constexpr uint64_t kMaxTransferManifest = 67'108'864;
inline constexpr uint64_t kMaxTransferMetadata = 16'777'216;
// More entries than a 64 MiB inventory can list.
inline constexpr uint64_t kMaxTransferEntries = 1'048'576;

// One inventory line.
struct TransferFile {
  std::string path;
  int64_t size = 0;
  std::string sha256;
  bool operator==(const TransferFile&) const = default;
};

// "molvex-archive-transfer.json".
struct TransferManifest {
  int64_t version = 1;
  std::string server;
  std::vector<TransferFile> files;
};
// Compact, no trailing newline.
std::string encodeTransferManifest(const TransferManifest& m);

// The bound of a data entry's path; 0 when the path may not be carried.
uint64_t transferFileLimit(std::string_view path);

// The reader limits for a transfer ZIP.
zip::Limits transferZIPLimits();

// Before every export and after every restore: no destruction left half
// done, every package and local signature intact, a journal to carry. With
// inspectPackages every package also passes the server package check with
// its record's manifest digest. The number of live entries.
Result<int64_t> checkTransferArchive(const Store& store, bool inspectPackages);

// Adds every file under root/sub (sorted, depth first; dotted names left
// out) as a stored entry and an inventory line. A missing sub adds nothing.
Result<void> collectTransferFiles(zip::Writer& writer, const std::string& root, std::string_view sub,
                                  std::vector<TransferFile>& files);

// A checked transfer ZIP: its inventory and its data entries by name.
struct InspectedTransfer {
  TransferManifest manifest;
  std::map<std::string, const zip::Entry*, std::less<>> entries;
};
// Every entry and the inventory checked against each other and against the
// expected server (letter case ignored); nothing is written.
Result<InspectedTransfer> inspectTransfer(const zip::Reader& zip, std::string_view server);

// Writes one data entry below newRoot (folders 0700, the file exclusive
// 0600, flushed) and checks it against its inventory line.
Result<void> restoreTransferFile(const std::string& newRoot, const zip::Reader& zip, const zip::Entry& entry,
                                 const TransferFile& line);

// Whether the import target exists; an existing one must be a plain folder
// holding at most ".DS_Store" and empty layout folders.
Result<bool> emptyTransferTarget(const std::string& root);

}  // namespace molvex::archive::detail
