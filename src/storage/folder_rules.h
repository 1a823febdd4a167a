// The archive-folder rules of one storage root: where the archive lives, how
// a chosen folder is claimed for this storage profile, when it may still
// change, and how it is kept apart from the profile folder and the backup
// folders. Every call reads the file system afresh; callers hold the
// service's settings lock (mu) where a call decides a save.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "archive/archive.h"
#include "base/error.h"
#include "base/release.h"
#include "filelock/filelock.h"
#include "storage/settings.h"

namespace molvex::storage {

class FolderRules {
 public:
  // Whether an archive store ever held a revision or a journal event.
  using HistoryFn = std::function<Result<bool>(const archive::Store&)>;

  FolderRules(std::string root, HistoryFn storeHasHistory)
      : root_(std::move(root)), storeHasHistory_(std::move(storeHasHistory)) {}

  // "settings.lock" in the storage root (created with the root); where the
  // root's file system has no locks, storageLockError.
  Result<filelock::Lock> openSettingsLock(bool wait) const;
  Result<std::string> defaultArchiveFolder() const;
  Result<std::string> archiveFolder(const Settings& s) const;
  // The store of the settings' server in the archive folder, after the
  // folder's owner check.
  Result<archive::Store> archiveFor(const Settings& s) const;
  Result<std::string> resolvedProfileRoot() const;
  Result<std::string> profileArchiveID(bool create) const;
  Result<void> checkArchiveOwner(const std::string& folder, bool required) const;
  Result<void> claimArchiveFolder(const std::string& folder) const;
  Result<bool> archiveHasHistory(const std::string& folder) const;
  // The save's change of the archive folder: checks it, claims a new folder
  // and holds the archive job lock until the release. In the archive
  // edition an unchanged folder is not checked again.
  Result<Release> prepareArchiveFolderChange(Settings& next, const Settings& previous, std::string_view edition) const;
  Result<void> validateDestinations(const std::string& archiveFolder, const Settings& s) const;
  Result<void> validateBackupSettingsDestinations(const Settings& s) const;
  // A backup folder lies outside the storage root and apart from the archive folder.
  Result<void> validateBackupBoundary(const std::string& profileRoot, const std::string& archiveFolder,
                                      const std::string& backupFolder) const;
  Result<void> validateBackupDestinations(const std::string& profileRoot, const std::string& archiveFolder,
                                          const Settings& s) const;

 private:
  std::string root_;
  HistoryFn storeHasHistory_;
};

}  // namespace molvex::storage
