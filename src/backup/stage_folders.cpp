#include "backup/stage_folders.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <string_view>

#include "backup/pack_install.h"
#include "backup/run.h"
#include "base/random.h"
#include "filelock/filelock.h"
#include "platform/fs/layer.h"

namespace molvex::backup {
namespace {

// Whether name is one of the copy folder's own: kTempPrefix, 26 characters
// of the base32 alphabet, then suffix.
bool ownTempName(std::string_view name, std::string_view suffix) {
  const std::string_view prefix = kTempPrefix;
  if (name.size() != prefix.size() + 26 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return false;
  for (char c : name.substr(prefix.size(), 26))
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return false;
  return true;
}

// What was last changed before this time (ns since the epoch) is older than
// any run may last.
int64_t leftoverBeforeNs() {
  return (static_cast<int64_t>(std::time(nullptr)) - std::chrono::seconds(kRunLimit).count()) * 1'000'000'000;
}

// Whether a leftover may go: its lock file is free or missing. The open lock
// is held in held until the caller has removed the leftover.
bool leftoverFree(const fs::Root& root, const std::string& lockPath, fs::Fd& held) {
  auto lock = root.openRead(lockPath);
  if (!lock) return lock.error().sysErrno() == ENOENT;
  if (!filelock::lockOpen(lock->get(), lockPath, false)) return false;
  held = std::move(*lock);
  return true;
}

// The copy folder's own entries ending in suffix, of that type, whose lock
// (the file itself, or lockName inside the folder) is free and that nothing
// changed for longer than a run may last.
void removeLeftoverOwn(const fs::Root& root, std::string_view suffix, fs::FileType type) {
  auto names = root.list("");
  if (!names) return;
  // A folder that was just made may not have its lock yet.
  const int64_t before = leftoverBeforeNs();
  for (const std::string& name : *names) {
    if (!ownTempName(name, suffix)) continue;
    auto info = root.lstat(name);
    if (!info || info->type != type || info->modifiedNs >= before) continue;
    const bool folder = type == fs::FileType::Folder;
    // Held while removing, so that no other sweep takes it at the same time.
    fs::Fd held;
    if (!leftoverFree(root, folder ? name + "/" + kStageLockName : name, held)) continue;
    (void)(folder ? root.removeAll(name) : root.remove(name));
  }
}

}  // namespace

Result<LockedFolder> makeLockedFolder(const fs::Root& root) {
  LockedFolder out{.name = kTempPrefix + randomBase32(16)};
  MX_CHECK(root.makeFolder(out.name, 0700));
  const std::string lockPath = out.name + "/" + kStageLockName;
  auto lock = root.create(lockPath, 0600);
  if (!lock) {
    (void)root.removeAll(out.name);
    return fail(lock.error());
  }
  out.lock = std::move(*lock);
  // Where the file system has no locks, no sweep can take one either, and
  // the folder stays until its own run removes it.
  (void)filelock::lockOpen(out.lock.get(), lockPath, false);
  return out;
}

void removeLeftoverStages(const fs::Root& root) { removeLeftoverOwn(root, "", fs::FileType::Folder); }

void removeLeftoverZIPs(const fs::Root& root) { removeLeftoverOwn(root, ".zip", fs::FileType::Regular); }

}  // namespace molvex::backup
