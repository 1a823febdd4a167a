#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/path.h"
#include "base/random.h"
#include "platform/fs/tree.h"
#include "selfupdate/installer.h"
#include "selfupdate/messages.h"

namespace molvex::selfupdate {
namespace {

// The stage's lock file opened (created when asked) and locked without
// waiting; then checked to be still the file at that name, since a sweep
// removes a stage while it holds the lock and a lock on a removed file
// proves nothing.
Result<fs::Fd> lockStage(const std::string& stage, bool create, bool exclusive, int operation) {
  fs::FileSystem& files = fs::current();
  const std::string lockPath = path::join({stage, std::string(installerStageLock)});
  fs::Fd fd = MX_TRY(files.open(lockPath, {.access = fs::Access::ReadWrite,
                                           .create = create,
                                           .exclusive = exclusive,
                                           .noFollow = true,
                                           .nonBlock = true,
                                           .mode = 0600,
                                           .regularOnly = true}));
  int r;
  while ((r = ::flock(fd.get(), operation | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (r != 0) return fail(Error::fromErrno(lockPath, errno));
  const fs::FileInfo held = MX_TRY(files.fstat(fd));
  auto named = files.lstat(lockPath);
  if (!named || named->device != held.device || named->inode != held.inode)
    return fail(Error::fromErrno(lockPath, ENOENT));
  return fd;
}

}  // namespace

bool installerToken(std::string_view token) {
  return token.size() == 26 && std::all_of(token.begin(), token.end(),
                                           [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); });
}

Result<InstallerStage> makeInstallerStage(const std::string& folder) {
  // 16 random bytes give 26 base32 characters.
  InstallerStage stage{path::join({folder, std::string(installerStagePrefix) + randomBase32(16)}), {}};
  MX_CHECK(fs::current().makeFolder(stage.path, 0700));
  // Nothing goes into the stage before its lock is held; a sweep that got
  // in first has left the lock file in place or removed the stage.
  auto lock = lockStage(stage.path, true, true, LOCK_SH);
  if (!lock) {
    (void)fs::removeTree(stage.path);
    return fail(lock.error());
  }
  stage.lock = std::move(*lock);
  return stage;
}

Result<fs::Fd> holdInstallerStage(const std::string& stage) { return lockStage(stage, false, false, LOCK_SH); }

namespace {

constexpr std::string_view kRemovedInfix = "removed-";

// Everything in the open folder, its lock last, so that the folder stays
// locked while anything else is in it; then the folder itself.
Result<void> deleteRemoved(const fs::Fd& parent, const std::string& name, const std::string& shown) {
  fs::FileSystem& files = fs::current();
  auto folder = files.openAt(parent, name, {.noFollow = true, .folder = true});
  if (!folder && folder.error().sysErrno() == ENOENT) return {};
  if (!folder) return fail(folder.error());
  std::vector<std::string> names = MX_TRY(files.listAt(*folder));
  const std::string lock(installerStageLock);
  for (const std::string& child : names)
    if (child != lock) MX_CHECK(fs::removeTreeAt(*folder, child, shown + "/" + child));
  if (auto r = files.unlinkAt(*folder, lock, false); !r && r.error().sysErrno() != ENOENT) return fail(r.error());
  if (auto r = files.unlinkAt(parent, name, true); !r && r.error().sysErrno() != ENOENT) return fail(r.error());
  return {};
}

}  // namespace

bool removedInstallerStage(std::string_view name) {
  return name.starts_with(installerStagePrefix) && name.substr(installerStagePrefix.size()).starts_with(kRemovedInfix);
}

Result<void> removeInstallerStage(const std::string& stage) {
  fs::FileSystem& files = fs::current();
  const std::string folder = path::dir(stage);
  const std::string aside = std::string(installerStagePrefix) + std::string(kRemovedInfix) + randomBase32(16);
  fs::Fd parent = MX_TRY(files.open(folder, {.folder = true}));
  if (auto moved = files.renameAt(parent, path::base(stage), parent, aside, {.noReplace = true}); !moved) {
    if (moved.error().sysErrno() == ENOENT) return {};
    return fail(moved.error());
  }
  // The new name reaches the disk before any deletion does: a power cut
  // never brings the stage back in part.
  MX_CHECK(files.syncFolder(folder));
  return deleteRemoved(parent, aside, path::join({folder, aside}));
}

Result<void> sweepRemovedInstallerStage(const std::string& removed) {
  fs::FileSystem& files = fs::current();
  fs::Fd parent = MX_TRY(files.open(path::dir(removed), {.folder = true}));
  auto lock = lockStage(removed, false, false, LOCK_EX);
  if (!lock) {
    // Without its lock only an empty folder is left, or its owner is at the
    // last step: an rmdir takes the one and fails on the other.
    if (lock.error().sysErrno() != ENOENT) return fail(lock.error());
    auto r = files.unlinkAt(parent, path::base(removed), true);
    if (!r && r.error().sysErrno() != ENOENT && r.error().sysErrno() != ENOTEMPTY) return fail(r.error());
    return {};
  }
  return deleteRemoved(parent, path::base(removed), removed);
}

Result<fs::Fd> claimInstallerStage(const std::string& stage) { return lockStage(stage, true, false, LOCK_EX); }

Result<void> checkInstallerStage(const std::string& folder) {
  fs::FileInfo info = MX_TRY(fs::current().lstat(folder));
  if (info.type != fs::FileType::Folder || info.owner != ::geteuid() || (info.mode & 077) != 0)
    return fail(msg::kStageOwner, ErrorKind::Permission);
  return {};
}

}  // namespace molvex::selfupdate
