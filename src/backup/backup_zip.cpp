#include "backup/backup_zip.h"

namespace molvex::backup {

Result<zip::Reader> openBackupZIP(int fd, uint64_t size) {
  return zip::Reader::open(zip::fdSource(fd, size),
                           zip::Limits{.maxEntries = kMaxZIPEntries, .maxDirectoryBytes = kMaxZIPDirectoryBytes});
}

bool matchesFileMetadata(const std::optional<fs::FileInfo>& info, const FileItem& item) {
  if (!info || item.size < 0 || info->size != static_cast<uint64_t>(item.size)) return false;
  // Whole seconds, rounded down also before 1970.
  int64_t ns = info->modifiedNs;
  int64_t seconds = ns / 1'000'000'000 - (ns % 1'000'000'000 < 0 ? 1 : 0);
  return seconds == item.mtime;
}

}  // namespace molvex::backup
