// What an entry stands for, from its name and its host's attributes.
#include <sys/stat.h>

#include "zip/zip.h"

namespace molvex::zip {

EntryType Entry::type() const {
  if (!name.empty() && name.back() == '/') return EntryType::Folder;
  switch (host()) {
    case kHostUnix:
    case kHostMacOs:
      switch (unixMode() & S_IFMT) {
        case S_IFDIR:
          return EntryType::Folder;
        case S_IFLNK:
          return EntryType::Symlink;
        case S_IFCHR:
        case S_IFBLK:
        case S_IFIFO:
        case S_IFSOCK:
          return EntryType::Special;
        default:
          return EntryType::Regular;  // S_IFREG, none, or unknown bits
      }
    case kHostFat:
    case kHostNtfs:
    case kHostMvs:
    case kHostVfat:
      return (externalAttributes & 0x10) != 0 ? EntryType::Folder : EntryType::Regular;
    default:
      return EntryType::Regular;
  }
}

}  // namespace molvex::zip
