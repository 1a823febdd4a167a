// The claim of one resolved copy folder for one run. Inside the process,
// the set of folders that have a run; across processes (the profiles of
// other storage folders, installations and users), an exclusive lock on the
// folder itself, which adds no entry to the copy and goes with the process.
// Where the file system has no locks, only the first holds.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/fs/layer.h"

namespace molvex::backup {

class FolderClaim {
 public:
  // Claims folder, an absolute path with every link resolved. Errors:
  // "копирование в этот каталог уже запущено" (Busy) when a run in this or
  // another process has it; "не удалось открыть каталог копии: …" when it
  // cannot be opened or locked.
  [[nodiscard]] static Result<FolderClaim> take(const std::string& folder);

  FolderClaim(FolderClaim&& o) noexcept : folder_(std::move(o.folder_)), lock_(std::move(o.lock_)) {
    o.folder_.clear();
  }
  FolderClaim& operator=(FolderClaim&&) = delete;
  FolderClaim(const FolderClaim&) = delete;
  // Whether opened is the very folder this claim locked (same device and
  // inode): the path may have been given to another folder in between.
  [[nodiscard]] Result<bool> holds(const fs::Fd& opened) const;
  // Lets the folder go: the lock first, then the entry of this process.
  ~FolderClaim();

 private:
  FolderClaim(std::string folder, fs::Fd lock) : folder_(std::move(folder)), lock_(std::move(lock)) {}
  std::string folder_;
  fs::Fd lock_;  // the folder opened, locked while the run lasts
};

}  // namespace molvex::backup
