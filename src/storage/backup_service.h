// The backup face of the storage service: the backup profiles' runs (from
// the window and from a worker) and status, setup keys, the connection
// check, network-share destinations, the profiles' background switch with
// its start-up maintenance, the platform status and the import of the
// earlier system-wide installation (system mode only). Built on an App, it
// shares the App's settings, job records and locks.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "backup/records.h"
#include "base/bindings.h"
#include "base/context.h"
#include "base/error.h"
#include "base/release.h"
#include "filelock/filelock.h"
#include "jobs/jobs.h"
#include "storage/app.h"
#include "storage/backup_profiles.h"
#include "storage/job_records.h"
#include "storage/legacy_backup.h"
#include "storage/settings.h"

namespace molvex::storage {

// "резервное копирование доступно в отдельной программе Molvex".
extern const Error errBackupEdition;
// "завершите перенос расписания прежнего Rendix перед изменением этого
// профиля".
extern const Error errLegacySchedulePending;

// A run as the page asks for it. The expected server and folder are those a
// group run showed when it started.
struct BackupRequest {
  bool FullVerification = false;
  bool ForceFreshDump = false;
  std::string ExpectedServerURL;
  std::string ExpectedOutputDir;
};
json::Value toJSON(const BackupRequest& r);
// An object of those members (unknown ones ignored) or null for none.
Result<BackupRequest> decodeBackupRequest(const json::Value& v);

class BackupService {
 public:
  explicit BackupService(App& app);

  // Bound methods; an empty id names the primary profile.
  Result<Status> GetBackupProfileStatus(const std::string& profileID);
  Result<backup::BackupResult> RunBackup(const Context& ctx, const BackupRequest& request);
  Result<backup::BackupResult> RunBackupProfile(const Context& ctx, const std::string& profileID,
                                                const BackupRequest& request);
  // The server inside a setup key; never its code.
  Result<std::string> ReadBackupSetupKey(const std::string& text);
  // Tests the typed credentials, or with an empty code the stored ones of
  // the profile while the server is the stored one.
  Result<void> CheckBackupConnection(const Context& ctx, const std::string& profileID, const std::string& server,
                                     const std::string& accessCode);
  Result<BackgroundStatus> GetBackupProfileBackground(const Context& ctx, const std::string& profileID);
  Result<BackgroundStatus> SetBackupProfileBackground(const Context& ctx, const std::string& profileID, bool enabled);
  BackupPlatformStatus GetBackupPlatformStatus();
  // The earlier installation's profiles and schedule as an import would
  // take them; the import of a preview's revision. System mode only.
  Result<LegacyBackupPreview> PreviewLegacyBackup(const Context& ctx);
  Result<LegacyBackupPreview> ImportLegacyBackup(const Context& ctx, const std::string& revision);

  // One run of a profile; scheduled runs (workers) record a configuration
  // problem in the profile's job record, window runs only return it.
  Result<backup::BackupResult> runBackupProfile(const Context& ctx, const std::string& profileID,
                                                const BackupRequest& request, bool scheduled);
  // The status of a profile from the settings and its job record.
  Result<Status> backupProfileStatus(const Settings& s, const std::string& profileID);
  // The folder of a run: outside the storage root and the archive, apart
  // from the other profiles' folders, created (0700) when missing.
  Result<void> validateBackupRunDestination(const Settings& s, const BackupProfile& profile);
  // The same under the settings locks, for a share destination.
  Result<void> validateNetworkBackupRunDestination(const BackupProfile& profile);
  // Waits (polling every 200 ms) for the share server's lock; this platform
  // then refuses the share.
  Result<Release> openBackupNetwork(const Context& ctx, const BackupProfile& profile);
  // The job lock of a module, without waiting; busy matches errJobRunning.
  Result<filelock::Lock> lockBackupProfileJob(const std::string& module);
  // The background jobs (launchd or systemd) the profiles' schedules use.
  const jobs::Agents& agents() const;

  // Whether the profile's job can exist here and is loaded.
  Result<BackgroundStatus> backupBackground(const Context& ctx, const BackupProfile& profile);
  // Installs (on) or removes the job of a module for the running program;
  // when that takes effect.
  Result<jobs::Effect> setBackupSchedule(const Context& ctx, const std::string& module, const std::string& time,
                                         bool on, bool calendarOnly);
  // The state of the schedule transfer ("legacy-backup-migration.json").
  Result<LegacyMigrationState> legacyMigrationState();
  // The targets of a pending schedule transfer; empty outside system mode.
  Result<std::vector<LegacyMigrationTarget>> pendingLegacyMigration();
  // Waits (polling every 200 ms) until the earlier installation is not
  // copying and holds its run lock; none to hold when it is not installed.
  Result<Release> waitLegacyBackupLock(const Context& ctx);
  // One maintenance pass: every loaded job of a configured profile is
  // pointed at the running program and the profile's time, and one set to
  // load with the session is loaded so. True when a profile's backup was
  // running or the manager did not answer in time (which ends the pass), so
  // a job still waits for the next pass.
  bool rebindBackupSchedules(const Context& ctx);
  // The save's side, under its settings locks: the job locks of the
  // profiles the save changes (held until the release), and the moves of
  // their loaded jobs with the rollback that puts them back.
  Result<Release> lockBackupChanges(const Settings& next, const Settings& previous);
  // nextSession: a job changed in its files alone (this session reaches no
  // manager), for the next session to load.
  struct ScheduleUpdate {
    Rollback rollback;
    bool nextSession = false;
  };
  Result<ScheduleUpdate> updateBackupSchedules(const Settings& next, const Settings& previous);

 private:
  struct Started {
    BackupProfile profile;
    std::string module;
    std::string accessCode;
    filelock::Lock jobLock;
  };
  Result<Started> startBackupProfile(const std::string& profileID, const BackupRequest& request, bool scheduled,
                                     const std::string& runID);
  // A storage root whose file system refuses locks starts no run: e
  // (storageLockError) goes into the profile's record too, for the page,
  // and is returned (joined with a failure to write it). Any other error
  // is returned as it is.
  Error recordRefusedLock(const std::string& profileID, const Error& e);
  Result<void> checkRunDestination(const Settings& s, const BackupProfile& profile, const std::string& folder);

  // The import's steps (legacy_import.cpp), under the settings locks.
  Result<LegacyBackupPreview> legacyBackup(const Context& ctx, const std::string& revision, bool apply);
  Result<int64_t> importLegacyProfiles(const Context& ctx, Settings& current,
                                       const std::vector<LegacyBackupSettings>& legacy,
                                       const jobs::LegacyBackupSchedule& schedule, LegacyMigrationState& migration);
  Result<void> checkUserBackupScheduleConflicts(const Context& ctx, const std::vector<BackupProfile>& legacy);
  Result<void> recordLegacySuccess(const BackupProfile& profile, const std::string& lastSuccessAt);
  Result<bool> transferLegacySchedule(const Context& ctx, LegacyMigrationState& migration, const Settings& current);
  Error rollbackLegacyTransfer(const std::vector<LegacyMigrationTarget>& targets, const Error& cause);

  detail::Core& core_;
};

// The archive boundary of a backup folder: the archive folder setting when
// absolute (none when relative), else "archive" in the storage root.
std::string backupArchiveBoundary(const std::string& profileRoot, const std::string& archiveFolder);

// "smb-" + 24 hexadecimal digits: the lock name of a share's server.
std::string backupShareLockName(const std::string& shareKey);

// The pause between maintenance passes while a profile's backup runs.
inline constexpr std::chrono::seconds kBackupMaintenanceRetry{30};

// The backup edition's start-up task: maintenance passes until one finds no
// running backup and no silent manager, or the context ends; problems go to
// the standard log.
// Returns at once outside the backup edition or without background jobs.
void RunBackupScheduleMaintenance(const Context& ctx, App& app,
                                  std::chrono::milliseconds retry = kBackupMaintenanceRetry);

// Binds the backup face's methods for the pages; the App must outlive the
// table.
void registerBackupService(BindingTable& table, App& app);

}  // namespace molvex::storage
