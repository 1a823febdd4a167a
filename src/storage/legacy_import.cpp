// The platform status for the backup settings page and the import of the
// earlier system-wide backup installation: its preview, the import of its
// profiles into "settings.json", and the move of its daily schedule onto
// the profiles' own jobs, undone when any step of the move fails. All of it
// exists only in system mode; elsewhere the gate refuses at once.
#include <memory>
#include <vector>

#include "base/encoding.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/text.h"
#include "jobs/modules.h"
#include "platform/fs/durable.h"
#include "platform/fs/fs.h"
#include "storage/backup_profiles.h"
#include "storage/backup_service.h"
#include "storage/detail/core.h"
#include "storage/folders.h"
#include "storage/messages.h"

namespace molvex::storage {

namespace {

using detail::CancelOnExit;

// Carries an earlier installation's profiles and schedule into this one in stages that can be
// resumed. Preview and import share one path under the same locks: it reads settings, migration
// state, old configuration and schedule, builds the answer, and stops there for a preview. An
// import must bring the matching revision; it then saves the profiles, records the pending
// targets, and moves the schedule. The state file links the stages: targets without "done" mean
// that the transfer is still owed. A failed transfer is rolled back so that old and new jobs do
// not both run.
constexpr std::chrono::seconds kLegacyOperationLimit{90};
// Counted separately from the operation limit, so a transfer that used up its 90 seconds still has
// 45 to put things back.
constexpr std::chrono::seconds kLegacyRollbackLimit{45};
constexpr std::chrono::milliseconds kLegacyLockPoll{200};

Error invalid(std::string text) { return Error(std::move(text), ErrorKind::Invalid); }

// The job locks an import step holds until it returns.
struct HeldJobs {
  std::vector<filelock::Lock> locks;
  ~HeldJobs() {
    // Released on every return, early errors included. The transfer takes the same job locks
    // again, so the import step must have let go of them before it starts.
    for (auto& l : locks) l.release();
  }
};

}  // namespace

BackupPlatformStatus BackupService::GetBackupPlatformStatus() {
  // An unknown executable path is passed on as an empty string; the status is still answered.
  auto executable = core_.c.executable();
  jobs::BackupEnvironment env = core_.c.backupEnvironment(executable ? *executable : std::string());
  BackupPlatformStatus s{
      .SupportsSMB = env.SupportsSMB,
      .SystemMode = core_.backupSystem,
      .CanUseSystem = env.CanUseSystem,
      .RequiresAdministrator = env.RequiresAdministrator,
      .RequiresInstallation = env.RequiresInstallation,
      .LegacyImportAvailable = false,
      .InstallationPath = env.InstallationPath,
  };
  if (core_.backupSystem) {
    auto config = core_.c.legacyBackupConfig();
    // Any entry at the path counts, even one the reader would later refuse, so that the page can
    // show the reason. The state file alone is also enough: a transfer can be pending or finished
    // after the old configuration is gone.
    s.LegacyImportAvailable =
        (config && fs::current().lstat(*config).has_value()) || fs::exists(legacyMigrationPath(core_.root));
  }
  return s;
}

Result<LegacyMigrationState> BackupService::legacyMigrationState() { return readLegacyMigrationState(core_.root); }

// Empty outside system mode and once the transfer is done, since no profile is then bound to its
// recorded time and scope. An unreadable state file is an error, not an empty list, so a caller
// cannot take it for permission to change a profile.
Result<std::vector<LegacyMigrationTarget>> BackupService::pendingLegacyMigration() {
  if (!core_.backupSystem) return std::vector<LegacyMigrationTarget>{};
  LegacyMigrationState state = MX_TRY(legacyMigrationState());
  if (state.done) return std::vector<LegacyMigrationTarget>{};
  return state.targets;
}

// Polls every 200 ms until the lock is free or the context ends. When the lock is reported as not
// found there is nothing to wait for, and the caller gets a release that does nothing. Errors
// other than busy end the wait at once.
Result<Release> BackupService::waitLegacyBackupLock(const Context& ctx) {
  while (true) {
    if (auto done = ctx.check(); !done) return fail(done.error().wrap(msg::kLegacyWaitPrefix));
    auto lock = core_.c.legacyBackupLock(false);
    if (lock) return lock;
    if (lock.error().isKind(ErrorKind::NotFound)) return Release([] {});
    if (!lock.error().isKind(ErrorKind::Busy)) return fail(lock.error());
    if (!ctx.sleepFor(kLegacyLockPoll)) return fail(ctx.err()->wrap(msg::kLegacyWaitPrefix));
  }
}

Result<LegacyBackupPreview> BackupService::PreviewLegacyBackup(const Context& ctx) {
  return legacyBackup(ctx, "", false);
}

Result<LegacyBackupPreview> BackupService::ImportLegacyBackup(const Context& ctx, const std::string& revision) {
  return legacyBackup(ctx, revision, true);
}

Result<LegacyBackupPreview> BackupService::legacyBackup(const Context& ctx, const std::string& revision, bool apply) {
  // Checked before any lock is taken or file read, so a refused call has no effect.
  if (!core_.backupSystem || core_.edition != "backup") return fail(msg::kLegacyUnavailable, ErrorKind::Unsupported);
  Context op = ctx.withTimeout(kLegacyOperationLimit);
  CancelOnExit done{op};

  // These locks are held to the end, through the transfer too. Settings and state are read only
  // after all three are taken, so the revision compared below describes what the import will
  // change. Keep the order: background, settings mutex, settings file lock.
  std::lock_guard background(core_.locks.backgroundMu);
  std::lock_guard settingsMu(core_.locks.mu);
  filelock::Lock settingsLock = MX_TRY(core_.folders.openSettingsLock(true));
  Settings current = MX_TRY(core_.readProfile());
  LegacyMigrationState migration = MX_TRY(legacyMigrationState());

  Release legacyRun;
  // A preview changes nothing and a finished migration has nothing left to move, so neither needs
  // the old installation's lock. Otherwise a run in progress refuses the import at once instead of
  // waiting, and a lock that is not found means going on without one.
  if (apply && !migration.done) {
    auto lock = core_.c.legacyBackupLock(false);
    if (lock) {
      legacyRun = std::move(*lock);
    } else if (lock.error().isKind(ErrorKind::Busy)) {
      return fail(msg::kLegacyBusy, ErrorKind::Busy);
    } else if (!lock.error().isKind(ErrorKind::NotFound)) {
      return fail(lock.error());
    }
  }
  // Keeps the lock until this call returns, so it also covers the transfer and its rollback.
  ReleaseOnExit releaseLegacyRun(std::move(legacyRun));

  std::string configPath = MX_TRY(core_.c.legacyBackupConfig());
  LegacyBackupConfig config;
  if (auto read = readLegacyBackupSettings(configPath); read) {
    config = std::move(*read);
  } else if (!isNotFoundError(read.error())) {
    // A missing configuration is a failure of nothing: without recorded targets the answer is an
    // empty preview with "available" false. With targets the work goes on, because the transfer
    // needs only the state file and the current profiles.
    return fail(read.error());
  } else if (migration.targets.empty()) {
    return LegacyBackupPreview{};
  }
  jobs::LegacyBackupSchedule schedule = MX_TRY(core_.c.legacyBackupSchedule(op));

  LegacyBackupPreview preview;
  preview.available = true;
  preview.scheduleEnabled = !migration.done && !migration.targets.empty();
  preview.scheduleTime = schedule.At;
  preview.scheduleTransferred = migration.done && !migration.targets.empty();
  // Computed before anything is changed, from the same inputs for preview and import. The answer
  // of a successful import therefore still carries the revision from before it.
  preview.revision = legacyBackupRevision(config.digest, current.BackupProfiles, schedule, migration);
  for (const LegacyBackupSettings& legacy : config.profiles) {
    preview.profiles.push_back(LegacyBackupProfile{
        .serverUrl = legacy.profile.ServerURL,
        .outputDir = legacy.profile.OutputDir,
        .lastSuccessAt = legacy.lastSuccessAt,
        .networkLogin = legacy.profile.NetworkLogin,
        .networkPasswordStored = legacy.profile.NetworkPasswordStored,
        .alreadyExists = legacyProfileMatch(current.BackupProfiles, legacy.profile).has_value(),
    });
  }
  if (!apply) return preview;

  // Comes before the first write. A settings change, an edited configuration or another schedule
  // since the preview gives a different revision, and the user has to look again.
  if (revision != preview.revision) return fail(invalid(msg::kLegacyChanged));
  if (migration.done) return preview;
  if (!migration.targets.empty()) {
    // An earlier import stopped before the schedule moved.
    std::vector<BackupProfile> targets;
    // A target whose profile is gone is passed over only for the conflict check; the transfer
    // below looks it up again and refuses it.
    for (const auto& t : migration.targets)
      if (const BackupProfile* p = backupProfile(current, t.profileID)) targets.push_back(*p);
    MX_CHECK(checkUserBackupScheduleConflicts(op, targets));
    preview.scheduleTransferred = MX_TRY(transferLegacySchedule(op, migration, current));
    return preview;
  }
  // Both "current" and "migration" are replaced by the step when it succeeds, so the transfer
  // works on the saved profiles and the new targets. Without targets, as when the old schedule was
  // off, there is nothing to transfer.
  preview.imported = MX_TRY(importLegacyProfiles(op, current, config.profiles, schedule, migration));
  if (!migration.targets.empty()) preview.scheduleTransferred = MX_TRY(transferLegacySchedule(op, migration, current));
  return preview;
}

Result<int64_t> BackupService::importLegacyProfiles(const Context& ctx, Settings& current,
                                                    const std::vector<LegacyBackupSettings>& legacy,
                                                    const jobs::LegacyBackupSchedule& schedule,
                                                    LegacyMigrationState& migration) {
  // The user's own jobs matter only if the import is going to switch jobs on, which it does just
  // for an enabled old schedule.
  if (schedule.Enabled) {
    std::vector<BackupProfile> profiles;
    for (const auto& l : legacy) profiles.push_back(l.profile);
    MX_CHECK(checkUserBackupScheduleConflicts(ctx, profiles));
  }
  // Changes are made on copies. An error before the end leaves the caller's settings and state as
  // they were.
  LegacyMigrationState next = migration;
  next.identity = schedule.Identity;
  Settings updated = current;
  int64_t imported = 0;
  HeldJobs held;
  std::vector<std::pair<size_t, std::string>> successes;  // profile index, last success
  for (const LegacyBackupSettings& l : legacy) {
    size_t index;
    // Searched in the growing copy, so profiles added for earlier rows are seen too. A match keeps
    // its own settings, its time included, and is not counted: 3 rows with 1 match give 2
    // imported.
    if (auto match = legacyProfileMatch(updated.BackupProfiles, l.profile)) {
      index = *match;
    } else {
      // An id is the same for the same server and folder; a profile that
      // kept an imported id after its folder changed must not get a twin.
      if (backupProfile(updated, l.profile.ID)) return fail(invalid(msg::kDuplicateBackupID));
      BackupProfile added = l.profile;
      // The old time is taken over even when the schedule is disabled; it only has to exist.
      if (schedule.Exists) added.ScheduleTime = schedule.At;
      updated.BackupProfiles.push_back(std::move(added));
      index = updated.BackupProfiles.size() - 1;
      ++imported;
    }
    // Taken after the possible push_back, which may move the elements. For the same reason the
    // list of successes keeps indexes and not pointers.
    BackupProfile& p = updated.BackupProfiles[index];
    p.LegacySyncLock = true;
    std::string module = MX_TRY(jobs::backupModuleOrError(p.ID));
    // Held until the step returns, so the job record written below cannot meet a run of the same
    // profile.
    held.locks.push_back(MX_TRY(lockBackupProfileJob(module)));
    if (schedule.Enabled) {
      if (!configured(p)) return fail(invalid(msg::kLegacyFillProfile));
      // A profile whose job is already on is refused: the rollback switches off all targets and
      // would otherwise stop a job that was running before the import.
      bool enabled = MX_TRY(core_.c.agents->enabled(ctx, module, core_.keyRoot));
      if (enabled) return fail(invalid(msg::kLegacyOtherJob));
      // Time and scope are noted as they are now. The transfer compares both and refuses a profile
      // that was changed in between.
      next.targets.push_back({p.ID, p.ScheduleTime, jobScope(module, jobSettings(p))});
    }
    if (!l.lastSuccessAt.empty()) successes.emplace_back(index, l.lastSuccessAt);
  }
  // All rows are checked together before the first file is written, so a bad destination leaves no
  // trace on disk.
  MX_CHECK(core_.folders.validateBackupSettingsDestinations(updated));
  for (const auto& [index, at] : successes) MX_CHECK(recordLegacySuccess(updated.BackupProfiles[index], at));

  updated.BackupEnabled = true;
  updated.backupProfilesPresent = true;
  updated.loadBackupProfiles();
  // Settings go first, then the state file. If the second write fails, the profiles are already
  // stored, and a new import finds them by server and folder instead of adding them twice. The
  // reverse order could leave targets that name profiles which do not exist.
  MX_CHECK(core_.writeSettings(updated, current));
  // With no targets the migration is finished at once; otherwise the file says pending until the
  // transfer rewrites it.
  next.done = next.targets.empty();
  MX_CHECK(writeJSON(legacyMigrationPath(core_.root), toJSON(next)));
  current = std::move(updated);
  migration = std::move(next);
  return imported;
}

// Looks for an enabled job in the user's own storage that copies into a folder overlapping one of
// the given profiles. What cannot be read counts as a failure and not as no conflict, because two
// jobs on overlapping folders would otherwise go unnoticed.
Result<void> BackupService::checkUserBackupScheduleConflicts(const Context& ctx,
                                                             const std::vector<BackupProfile>& legacy) {
  auto wrapped = [](const Error& e) { return fail(e.wrap(msg::kLegacyUserJobsPrefix)); };
  auto userRoot = core_.c.userStorageRoot();
  if (!userRoot) return wrapped(userRoot.error());
  auto absolute = path::absolute(*userRoot);
  if (!absolute) return wrapped(absolute.error());
  // When the user's storage is this very root, its profiles are the ones being imported into, and
  // comparing them with themselves would report conflicts.
  if (toLowerSimple(*absolute) == toLowerSimple(core_.keyRoot)) return {};
  auto user = detail::readSettingsFile(*absolute);
  if (!user) return wrapped(user.error());
  user->loadBackupProfiles();
  for (const BackupProfile& own : user->BackupProfiles) {
    if (own.OutputDir.empty()) continue;
    for (const BackupProfile& l : legacy) {
      if (!overlappingBackupFolders(own.OutputDir, l.OutputDir)) continue;
      auto module = jobs::backupModuleOrError(own.ID);
      if (!module) return wrapped(module.error());
      auto enabled = core_.c.agents->enabled(ctx, *module, *absolute);
      if (!enabled) return wrapped(enabled.error());
      if (*enabled) return fail(invalid(msg::kLegacyUserJobConflict));
      // The job belongs to the user's profile, so its state has to be asked only once, however
      // many imported folders overlap it.
      break;
    }
  }
  return {};
}

Result<void> BackupService::recordLegacySuccess(const BackupProfile& profile, const std::string& lastSuccessAt) {
  std::string module = MX_TRY(jobs::backupModuleOrError(profile.ID));
  const std::string scope = jobScope(module, jobSettings(profile));
  Status ready;
  ready.state = "ready";
  ready.message = msg::kBackupReady;
  JobState record = MX_TRY(readJobState(core_.root, module, scope, ready));
  // A success already on record is kept, whether noted by its own time or by a "success" state
  // with an update time. The imported time only fills a gap and never replaces what this
  // installation did itself.
  const bool succeeded =
      !record.status.lastSuccessAt.empty() || (record.status.state == "success" && !record.status.updatedAt.empty());
  if (succeeded) return {};
  record.scope = scope;
  record.status.lastSuccessAt = lastSuccessAt;
  MX_CHECK(fs::makeDirs(jobsFolder(core_.root), 0700));
  return writeJSON(jobRecordPath(core_.root, module), toJSON(record));
}

Result<bool> BackupService::transferLegacySchedule(const Context& ctx, LegacyMigrationState& migration,
                                                   const Settings& current) {
  // Read anew and compared with the identity saved at the import, so a schedule that was removed
  // or replaced since then is not switched off by mistake.
  jobs::LegacyBackupSchedule schedule = MX_TRY(core_.c.legacyBackupSchedule(ctx));
  if (!schedule.Exists || schedule.Identity != migration.identity) return fail(invalid(msg::kLegacyScheduleChanged));
  std::vector<std::string> modules;
  for (const LegacyMigrationTarget& t : migration.targets) {
    const BackupProfile* p = backupProfile(current, t.profileID);
    // All targets pass their checks before the old schedule is touched, so these refusals need no
    // rollback.
    if (!p || !configured(*p) || p->ScheduleTime != t.time) return fail(invalid(msg::kLegacyProfileChanged));
    std::string module = MX_TRY(jobs::backupModuleOrError(p->ID));
    if (jobScope(module, jobSettings(*p)) != t.scope) return fail(invalid(msg::kLegacyTargetMoved));
    if (backupNetworkShare(p->OutputDir)) {
      // The system account would need the share's password, which only
      // Windows can keep protected.
      if (p->NetworkPasswordStored || !p->NetworkSecret.empty()) {
        if (p->NetworkLogin.empty()) return fail(invalid(msg::kSMBSecretNoLogin));
        return fail(msg::kLegacyWindowsSecret, ErrorKind::Unsupported);
      }
    } else if (auto ready = core_.c.prepareBackupSystemDestination(p->OutputDir); !ready) {
      return fail(ready.error().wrap(msg::fill(msg::kLegacySystemFolderPrefix, {goQuote(p->OutputDir)})));
    }
    modules.push_back(std::move(module));
  }
  HeldJobs held;
  // Locks for all the modules are taken before the first switch, and they stay held during a
  // rollback as well.
  for (const std::string& module : modules) held.locks.push_back(MX_TRY(lockBackupProfileJob(module)));

  auto undo = [&](const Error& cause) -> Result<bool> {
    return fail(rollbackLegacyTransfer(migration.targets, cause));
  };
  // The old schedule goes off first and only then is a run looked for; the other way round, one
  // could start between the two steps. From here on, each failure must go through undo.
  if (auto off = core_.c.setLegacyBackupSchedule(ctx, false); !off) return undo(off.error());
  auto running = core_.c.legacyBackupRunning(ctx);
  if (!running) return undo(running.error());
  if (*running) return undo(Error(msg::kLegacyStillRunning, ErrorKind::Busy));
  for (size_t i = 0; i < modules.size(); ++i)
    if (auto on = setBackupSchedule(ctx, modules[i], migration.targets[i].time, true, true); !on)
      return undo(on.error());
  LegacyMigrationState finished = migration;
  finished.done = true;
  // Written last, so "done" on disk means that all new jobs are on. If this write fails, the
  // switch is undone, since the state would otherwise still call for a transfer.
  if (auto written = writeJSON(legacyMigrationPath(core_.root), toJSON(finished)); !written)
    return undo(written.error());
  migration = std::move(finished);
  return true;
}

// Switches off the jobs of all targets, including those the transfer had not reached, and brings
// the old schedule back only if that worked. The original cause always stays in the returned
// error.
Error BackupService::rollbackLegacyTransfer(const std::vector<LegacyMigrationTarget>& targets, const Error& cause) {
  // Its own limit: the page's call may already be cancelled.
  Context ctx = Context::background().withTimeout(kLegacyRollbackLimit);
  CancelOnExit done{ctx};
  std::vector<Error> errors;
  for (const LegacyMigrationTarget& t : targets) {
    auto module = jobs::backupModuleOrError(t.profileID);
    auto off = module ? setBackupSchedule(ctx, *module, "", false, true) : Result<jobs::Effect>(fail(module.error()));
    if (!off) errors.push_back(off.error());
  }
  // If a new job may still be on, the old schedule stays off, or both could copy to the same
  // place. With two targets and the second failing, the joined error holds the cause, that failure
  // and the note that the schedule was left off. The state file stays, so a later import resumes
  // the transfer.
  if (!errors.empty()) {
    errors.insert(errors.begin(), cause);
    errors.push_back(Error(msg::kLegacyLeftOff, ErrorKind::Other));
    return Error::join(std::move(errors));
  }
  if (auto on = core_.c.setLegacyBackupSchedule(ctx, true); !on) return Error::join({cause, on.error()});
  // Removed only once the old schedule is on again. The next import then starts afresh and matches
  // the profiles that are already in the settings.
  if (auto removed = fs::removeFile(legacyMigrationPath(core_.root)); !removed)
    return Error::join({cause, removed.error()});
  return cause;
}

}  // namespace molvex::storage
