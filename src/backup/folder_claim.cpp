#include "backup/folder_claim.h"

#include <mutex>
#include <set>

#include "backup/messages.h"

namespace molvex::backup {
namespace {

// The resolved copy folders with a run in this process.
class ActiveFolders {
 public:
  bool claim(const std::string& folder) {
    std::lock_guard lock(mu_);
    return folders_.insert(folder).second;
  }
  void release(const std::string& folder) {
    std::lock_guard lock(mu_);
    folders_.erase(folder);
  }

 private:
  std::mutex mu_;
  std::set<std::string> folders_;
};

ActiveFolders& active() {
  static ActiveFolders folders;
  return folders;
}

}  // namespace

Result<FolderClaim> FolderClaim::take(const std::string& folder) {
  if (!active().claim(folder)) return fail(msg::kFolderBusy, ErrorKind::Busy);
  auto opened = fs::current().open(folder, {.folder = true});
  if (!opened) {
    active().release(folder);
    return fail(opened.error().wrap(msg::kOpenFolder));
  }
  // Another run holds it, in another process or through another path to
  // the same folder (a bind mount) in this one.
  // Where the file system has no locks (Unsupported) the folder is claimed
  // in this process only.
  auto locked = fs::current().lock(*opened, fs::LockMode::Exclusive, false);
  if (!locked && !locked.error().isKind(ErrorKind::Unsupported)) {
    active().release(folder);
    if (locked.error().is(fs::ErrBusy)) return fail(msg::kFolderBusy, ErrorKind::Busy);
    return fail(locked.error().wrap(msg::kOpenFolder));
  }
  return FolderClaim(folder, std::move(*opened));
}

Result<bool> FolderClaim::holds(const fs::Fd& opened) const {
  const fs::FileInfo mine = MX_TRY(fs::current().fstat(lock_));
  const fs::FileInfo other = MX_TRY(fs::current().fstat(opened));
  return mine.device == other.device && mine.inode == other.inode;
}

FolderClaim::~FolderClaim() {
  if (folder_.empty()) return;
  lock_.reset();
  active().release(folder_);
}

}  // namespace molvex::backup
