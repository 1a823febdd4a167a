// The archive folder rules: where the archive lives, how a chosen folder is
// claimed for one storage profile, when it may still change, and how it is
// kept apart from the profile folder and the backup folders.
#include <algorithm>
#include <cerrno>

#include "platform/fs/durable.h"
#include "platform/fs/fs.h"
#include "base/path.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/text.h"
#include "storage/folder_rules.h"
#include "storage/folders.h"
#include "storage/job_records.h"
#include "storage/messages.h"

namespace molvex::storage {

namespace {

// Recognises the folder names that archiveScope produces, a SHA-256 in 64 hex digits. Upper-case
// digits pass as well.
bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Sorted entry names of a folder, "." and ".." left out.
Result<std::vector<std::string>> listFolder(const std::string& dir) {
  auto listed = fs::current().list(dir);
  if (!listed) return fail(Error::fromErrno(dir, listed.error().sysErrno()));
  std::vector<std::string> names = std::move(*listed);
  // Sorting makes the walks below independent of the order in which the file system lists entries.
  std::sort(names.begin(), names.end());
  return names;
}

// Lower-casing first gives "Server.Local" and "server.local" the same folder. Hashing yields a
// fixed-length name without separators, whatever the server text contains.
std::string archiveScope(const std::string& server) { return sha256Hex(toLowerSimple(server)); }

}  // namespace

Result<filelock::Lock> FolderRules::openSettingsLock(bool wait) const {
  // The lock file lies inside the root, so on a first run the root has to be made before the lock
  // can be opened.
  MX_CHECK(fs::makeDirs(root_, 0700));
  auto lock = filelock::open(path::join({root_, "settings.lock"}), wait);
  if (!lock) return fail(storageLockError(root_, lock.error()));
  return lock;
}

Result<std::string> FolderRules::defaultArchiveFolder() const { return path::absolute(path::join({root_, "archive"})); }

Result<std::string> FolderRules::archiveFolder(const Settings& s) const {
  // A folder of nothing but spaces counts as not chosen and leads to the default.
  if (!trimSpace(s.ArchiveFolder).empty()) return normalizeFolder(s.ArchiveFolder, msg::kArchiveLabel);
  std::string def = MX_TRY(defaultArchiveFolder());
  return resolveFolder(def);
}

// Root is where this server's data lives and ExportBoundary is the archive folder around it. With
// folder /a and a server set, they are /a/<64 hex digits> and /a; without a server both are /a.
Result<archive::Store> FolderRules::archiveFor(const Settings& s) const {
  auto folder = archiveFolder(s);
  if (!folder) return fail(folder.error().wrap(msg::kArchiveFolderPrefix));
  MX_CHECK(checkArchiveOwner(*folder, !trimSpace(s.ArchiveFolder).empty()));
  std::string storeRoot = *folder;
  if (!s.ArchiveServer.empty()) {
    storeRoot = path::join({*folder, archiveScope(s.ArchiveServer)});
    auto st = fs::current().lstat(storeRoot);
    if (!st) {
      // A server folder that does not exist yet is fine, and its path is still returned. Callers
      // that need it on disk create it, as archiveFolderToOpen does.
      if (int err = st.error().sysErrno(); err != ENOENT)
        return fail(Error::fromErrno(storeRoot, err).wrap(msg::kReadServerFolderPrefix));
    } else if (st->type != fs::FileType::Folder) {
      return fail(msg::kServerFolderNotDir, ErrorKind::Invalid);
    }
  }
  return archive::Store{storeRoot, *folder};
}

Result<std::string> FolderRules::resolvedProfileRoot() const {
  std::string abs = MX_TRY(path::absolute(root_));
  return resolveFolder(abs);
}

Result<std::string> FolderRules::profileArchiveID(bool create) const {
  std::string file = path::join({root_, kProfileIDFileName});
  auto id = readOwnerID(file);
  // Only a missing id file leads to a new id. An unreadable one stays an error, because a fresh id
  // would make every folder claimed under the old one look foreign.
  if (!create || id || !isNotFoundError(id.error())) return id;
  std::string fresh = randomBase32(16);
  MX_CHECK(writeJSON(file, json::Value(fresh)));
  return fresh;
}

// With no owner file, a chosen folder (required) is refused and the default folder is accepted.
// When an owner file exists it must match this profile's id in both cases.
Result<void> FolderRules::checkArchiveOwner(const std::string& folder, bool required) const {
  auto owner = readOwnerID(path::join({folder, kOwnerFileName}));
  if (!owner) {
    if (isNotFoundError(owner.error())) {
      if (required) return fail(msg::kChosenFolderUnconfirmed, ErrorKind::Permission);
      return {};
    }
    return fail(owner.error().wrap(msg::kArchiveFolderPrefix));
  }
  // Asks without creating, so a mere check never writes an id. A profile without one cannot have
  // claimed a folder that carries an owner file.
  auto mine = profileArchiveID(false);
  if (!mine) {
    if (isNotFoundError(mine.error())) return fail(msg::kForeignFolder, ErrorKind::Permission);
    return fail(mine.error());
  }
  if (*mine != *owner) return fail(msg::kForeignFolder, ErrorKind::Permission);
  return {};
}

// Marks an empty folder as this profile's by writing its id into the owner file. Claiming a folder
// that is already ours succeeds without writing anything.
Result<void> FolderRules::claimArchiveFolder(const std::string& folder) const {
  // Decides without the lock whether the folder is already ours or unusable;
  // nothing means "empty, may be claimed".
  auto probe = [&]() -> std::optional<Result<void>> {
    std::string owner = path::join({folder, kOwnerFileName});
    auto st = fs::current().lstat(owner);
    if (st) return checkArchiveOwner(folder, true);
    if (int err = st.error().sysErrno(); err != ENOENT) return Result<void>(fail(Error::fromErrno(owner, err)));
    auto names = listFolder(folder);
    if (!names) return Result<void>(fail(names.error()));
    for (const std::string& n : *names) {
      auto est = fs::current().lstat(path::join({folder, n}));
      bool regular = est && est->type == fs::FileType::Regular;
      // The claim lock file must be tolerated, since the claim creates it before the second probe
      // and would otherwise refuse its own folder. Any other entry, subfolders included, makes the
      // folder count as not empty.
      if (!regular || (n != kClaimLockName && n != ".DS_Store"))
        return Result<void>(fail(msg::kFolderNotEmpty, ErrorKind::Invalid));
    }
    return std::nullopt;
  };
  if (auto outcome = probe()) return *outcome;
  filelock::Lock claim = MX_TRY(filelock::open(path::join({folder, kClaimLockName}), true));
  if (auto outcome = probe()) return *outcome;  // another process may have claimed it meanwhile
  std::string id = MX_TRY(profileArchiveID(true));
  // Written while the claim lock is still held, so a process waiting for that lock finds the owner
  // file in its second probe.
  return writeJSON(path::join({folder, kOwnerFileName}), json::Value(id));
}

Result<bool> FolderRules::archiveHasHistory(const std::string& folder) const {
  std::vector<std::string> names;
  if (auto listed = listFolder(folder)) {
    names = std::move(*listed);
  } else if (!isNotFoundError(listed.error())) {
    return fail(listed.error());
  }
  // The folder itself is asked too, because without a server the store sits directly in it. If the
  // folder is missing, it is the sole candidate.
  std::vector<std::string> candidates{folder};
  for (const std::string& n : names) {
    if (!isHex64(n)) continue;
    std::string p = path::join({folder, n});
    auto st = fs::current().lstat(p);
    // An entry with a server folder's name that is not a folder stops the check, so doubtful
    // contents are not taken for "no history".
    if (!st || st->type != fs::FileType::Folder) return fail(msg::kServerFolderUnconfirmed, ErrorKind::Invalid);
    candidates.push_back(p);
  }
  for (const std::string& c : candidates) {
    if (MX_TRY(storeHasHistory_(archive::Store{c, folder}))) return true;
  }
  return false;
}

// May change next: a chosen folder that equals the default is cleared to mean "default". The
// caller keeps the returned Release until the save is done, so that no archive job starts in
// between.
Result<Release> FolderRules::prepareArchiveFolderChange(Settings& next, const Settings& previous,
                                                        std::string_view edition) const {
  // An empty release lets the caller treat a save without a folder change like any other.
  Release nothing = [] {};
  std::string base = MX_TRY(archiveFolder(next));
  std::string defaultBase = MX_TRY(archiveFolder(Settings{}));
  if (!next.ArchiveFolder.empty() && sameFolder(base, defaultBase)) next.ArchiveFolder.clear();
  if (edition == "archive" && next.ArchiveFolder == previous.ArchiveFolder) return nothing;
  // Comes before the test for an unchanged archive folder, because the backup folders in next may
  // have changed and still have to be kept apart from it.
  MX_CHECK(validateDestinations(base, next));
  if (next.ArchiveFolder == previous.ArchiveFolder) return nothing;
  std::string currentBase = MX_TRY(archiveFolder(previous));
  // The same folder under another spelling is no move, so it needs neither the job lock nor the
  // history check.
  if (sameFolder(base, currentBase)) return nothing;

  MX_CHECK(fs::makeDirs(jobsFolder(root_), 0700));
  // Taken before the history is read. Otherwise a sync could write its first revision between that
  // check and the save.
  auto lock = lockJob(jobLockPath(root_, "archive"));
  if (!lock) {
    if (lock.error().is(errJobRunning)) return fail(Error(msg::kSyncRunning, ErrorKind::Busy));
    return fail(lock.error());
  }
  // Every failure below drops the job lock with `lock`.
  MX_CHECK(checkArchiveOwner(currentBase, !previous.ArchiveFolder.empty()));
  auto history = archiveHasHistory(currentBase);
  if (!history) return fail(history.error().wrap(msg::kReadHistoryPrefix));
  if (*history) return fail(msg::kHasHistory, ErrorKind::Invalid);
  if (!next.ArchiveFolder.empty()) {
    auto made = fs::makeDirs(base, 0700);
    if (!made) return fail(made.error().wrap(msg::kCreateFolderPrefix));
    // Checked again now that the folder exists on disk, and before an owner file is written into
    // it.
    MX_CHECK(validateDestinations(base, next));
    MX_CHECK(claimArchiveFolder(base));
  } else {
    // The default folder is not claimed; it is refused only if it carries an owner file that does
    // not match this profile.
    MX_CHECK(checkArchiveOwner(base, false));
  }
  // Copies of the Release share this one lock, which keeps it held after this function returns.
  auto held = std::make_shared<filelock::Lock>(std::move(*lock));
  return Release([held] { held->release(); });
}

Result<void> FolderRules::validateDestinations(const std::string& archiveFolder, const Settings& s) const {
  std::string profileRoot = MX_TRY(resolvedProfileRoot());
  // Only a chosen folder is tested against the profile root. The default, root/archive, lies
  // inside it by design and would always overlap.
  if (!s.ArchiveFolder.empty() && overlapFolders(archiveFolder, profileRoot))
    return fail(msg::kArchiveInsideProfile, ErrorKind::Invalid);
  return validateBackupDestinations(profileRoot, archiveFolder, s);
}

Result<void> FolderRules::validateBackupSettingsDestinations(const Settings& s) const {
  std::string profileRoot = MX_TRY(resolvedProfileRoot());
  // Stays empty when the chosen folder is not an absolute path; the checks below then leave out
  // the comparison with the archive.
  std::string archive;
  if (s.ArchiveFolder.empty()) {
    archive = path::join({profileRoot, "archive"});
  } else if (path::isAbsolute(s.ArchiveFolder)) {
    archive = path::clean(s.ArchiveFolder);
  }
  return validateBackupDestinations(profileRoot, archive, s);
}

Result<void> FolderRules::validateBackupBoundary(const std::string& profileRoot, const std::string& archiveFolder,
                                                 const std::string& backupFolder) const {
  if (overlapFolders(backupFolder, profileRoot)) return fail(msg::kBackupInsideProfile, ErrorKind::Invalid);
  if (!archiveFolder.empty() && overlapFolders(archiveFolder, backupFolder))
    return fail(msg::kArchiveBackupApart, ErrorKind::Invalid);
  return {};
}

Result<void> FolderRules::validateBackupDestinations(const std::string& profileRoot, const std::string& archiveFolder,
                                                     const Settings& s) const {
  std::vector<BackupProfile> profiles = s.BackupProfiles;
  // Settings with a single destination and no profiles are checked as one temporary profile, so
  // the loop below covers both forms. The list is a copy, and s itself stays unchanged.
  if (profiles.empty() && !s.BackupDestination.empty()) {
    BackupProfile p;
    p.ID = kDefaultProfileID;
    p.OutputDir = s.BackupDestination;
    profiles.push_back(std::move(p));
  }
  std::string resolvedArchive;
  if (!archiveFolder.empty()) {
    // If resolving fails, resolvedArchive stays empty and the comparison by written path still
    // applies.
    if (auto r = resolveFolder(archiveFolder)) resolvedArchive = *r;
  }
  std::vector<std::string> seen;
  for (const BackupProfile& p : profiles) {
    std::string folder = MX_TRY(backupSettingsFolder(p.OutputDir));
    if (folder.empty()) continue;
    // A share path names no local folder; only the share comparison applies.
    if (!backupNetworkShare(folder)) {
      MX_CHECK(validateBackupBoundary(profileRoot, archiveFolder, folder));
      std::string written = path::clean(trimSpace(p.OutputDir));
      // Compares the paths as written and again as resolved, since two folders can be apart in one
      // form and overlap in the other.
      if (!archiveFolder.empty() && (overlapFolders(archiveFolder, written) ||
                                     (!resolvedArchive.empty() && overlapFolders(resolvedArchive, folder))))
        return fail(msg::kArchiveBackupApart, ErrorKind::Invalid);
    }
    for (const std::string& earlier : seen) {
      // Comparing with earlier folders is enough to meet every pair once: three profiles with
      // folders take 0 + 1 + 2 = 3 comparisons. Shares take part here too.
      if (overlappingBackupFolders(earlier, folder)) return fail(msg::kBackupFoldersNest, ErrorKind::Invalid);
    }
    seen.push_back(folder);
  }
  return {};
}

}  // namespace molvex::storage
