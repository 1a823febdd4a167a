/*
 * Opens ZIPs under fixed limits and tests a local file's metadata against a listed item.
 */
#include "backup/backup_zip.h"

#include "backup/detail/fd_source.h"

namespace molvex::backup {

Result<zip::Reader> openBackupZIP(int fd, uint64_t size) {
  return zip::Reader::open(zip::fdSource(fd, size),
                           zip::Limits{.maxEntries = kMaxZIPEntries, .maxDirectoryBytes = kMaxZIPDirectoryBytes});
}

bool matchesFileMetadata(const std::optional<fs::FileInfo>& info, const FileItem& item) {
  // The sign is tested before the cast, which would turn -1 into 18446744073709551615.
  if (!info || item.size < 0 || info->size != static_cast<uint64_t>(item.size)) return false;
  return detail::wholeSeconds(info->modifiedNs) == item.mtime;
}

}  // namespace molvex::backup
