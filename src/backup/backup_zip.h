// The guarded opener for every ZIP the server sends, and the metadata test
// that decides whether a copied file is still the listed one.
#pragma once

#include <cstdint>
#include <optional>

#include "backup/protocol.h"
#include "base/error.h"
#include "platform/fs/layer.h"
#include "zip/zip.h"

namespace molvex::backup {

inline constexpr uint64_t kMaxZIPEntries = 500;
inline constexpr uint64_t kMaxZIPDirectoryBytes = 8'388'608;

// The first size bytes of a descriptor the caller keeps open, as a ZIP of
// at most 500 entries (counted in the end records, ZIP64 included, before
// the directory is read) and 8 MiB of central directory. The refusals are
// the ZIP reader's own.
[[nodiscard]] Result<zip::Reader> openBackupZIP(int fd, uint64_t size);

// The file is there with the item's size and its modification time in
// whole Unix seconds.
bool matchesFileMetadata(const std::optional<fs::FileInfo>& info, const FileItem& item);

}  // namespace molvex::backup
