// The profiles' background jobs: their state and switch for the pages, and
// the side of a settings save that keeps the jobs in step with the profiles
// (the job locks of the changed profiles, the moves and their rollback).
#include <memory>
#include <vector>

#include "jobs/modules.h"
#include "storage/backup_profiles.h"
#include "storage/backup_service.h"
#include "storage/detail/core.h"
#include "storage/folders.h"
#include "storage/messages.h"

namespace molvex::storage {

const Error errLegacySchedulePending(msg::kLegacySchedulePending, ErrorKind::Busy);

using detail::CancelOnExit;

Result<BackgroundStatus> BackupService::backupBackground(const Context& ctx, const BackupProfile& profile) {
  Context check = ctx.withTimeout(jobs::kCheckTimeout);
  CancelOnExit done{check};
  if (!MX_TRY(core_.c.agents->supported(check))) return BackgroundStatus{};
  std::string module = MX_TRY(jobs::backupModuleOrError(profile.ID));
  bool enabled = MX_TRY(core_.c.agents->enabled(check, module, core_.keyRoot));
  return BackgroundStatus{.supported = true, .enabled = enabled};
}

Result<jobs::Effect> BackupService::setBackupSchedule(const Context& ctx, const std::string& module,
                                                      const std::string& time, bool on, bool calendarOnly) {
  std::string executable = MX_TRY(core_.c.executable());
  return core_.c.agents->setEnabledAt(ctx, module, core_.keyRoot, executable, time, on, calendarOnly);
}

Result<BackgroundStatus> BackupService::GetBackupProfileBackground(const Context& ctx, const std::string& profileID) {
  if (core_.edition == "archive") return fail(errBackupEdition);
  {
    // After the window's start-up pass, waited for without holding a lock.
    Context wait = ctx.withTimeout(jobs::kCheckTimeout);
    core_.startup.wait(wait);
    wait.cancel();
  }
  Settings s;
  {
    std::lock_guard lock(core_.locks.mu);
    s = MX_TRY(core_.readSettings());
  }
  auto profile = backupProfileOrError(s, profileID);
  if (!profile) {
    if (!profileID.empty()) return fail(profile.error());
    Context check = ctx.withTimeout(jobs::kCheckTimeout);
    CancelOnExit done{check};
    return BackgroundStatus{.supported = MX_TRY(core_.c.agents->supported(check)), .enabled = false};
  }
  return backupBackground(ctx, *profile);
}

Result<BackgroundStatus> BackupService::SetBackupProfileBackground(const Context& ctx, const std::string& profileID,
                                                                   bool enabled) {
  if (core_.edition == "archive") return fail(errBackupEdition);
  {
    Context check = ctx.withTimeout(jobs::kCheckTimeout);
    CancelOnExit done{check};
    if (!MX_TRY(core_.c.agents->supported(check))) return fail(core_.c.agents->unsupportedError());
  }
  std::lock_guard background(core_.locks.backgroundMu);
  std::lock_guard settingsMu(core_.locks.mu);
  filelock::Lock settingsLock = MX_TRY(core_.folders.openSettingsLock(true));
  Settings s = MX_TRY(core_.readSettings());
  BackupProfile profile = MX_TRY(backupProfileOrError(s, profileID));
  auto pending = MX_TRY(pendingLegacyMigration());
  if (isLegacyTarget(pending, profile.ID)) return fail(errLegacySchedulePending);
  if (enabled && (!s.BackupEnabled || !configured(profile)))
    return fail(msg::kConfigureBackupBackgroundFirst, ErrorKind::Invalid);
  std::string module = MX_TRY(jobs::backupModuleOrError(profile.ID));
  filelock::Lock job = MX_TRY(lockBackupProfileJob(module));
  {
    Context sw = ctx.withTimeout(jobs::kSwitchTimeout);
    CancelOnExit done{sw};
    MX_CHECK(setBackupSchedule(sw, module, profile.ScheduleTime, enabled, false));
  }
  // Read anew, on a bound of its own: the switch may have spent its time on
  // the manager's last reading of the folder. A switch-off that succeeded
  // took the files and the link away, so the job is off even when the
  // manager does not answer the question.
  auto state = backupBackground(ctx, profile);
  if (!state && !enabled) return BackgroundStatus{.supported = true, .enabled = false};
  return state;
}

Result<Release> BackupService::lockBackupChanges(const Settings& next, const Settings& previous) {
  auto pending = MX_TRY(pendingLegacyMigration());
  for (const auto& target : pending) {
    const BackupProfile* p = backupProfile(next, target.profileID);
    if (!p || !configured(*p) || p->ScheduleTime != target.time) return fail(errLegacySchedulePending);
    std::string module = MX_TRY(jobs::backupModuleOrError(p->ID));
    if (jobScope(module, jobSettings(*p)) != target.scope) return fail(errLegacySchedulePending);
  }

  const bool archiveFolderChanged = next.ArchiveFolder != previous.ArchiveFolder;
  std::string newArchiveFolder;
  if (archiveFolderChanged) newArchiveFolder = MX_TRY(core_.folders.archiveFolder(next));

  // Held until the save returns; released in the order they were taken.
  auto held = std::make_shared<std::vector<filelock::Lock>>();
  Release release = [held] {
    for (auto& lock : *held) lock.release();
  };
  auto failWith = [&](const Error& e) -> Result<Release> {
    release();
    return fail(e);
  };
  for (const BackupProfile& before : previous.BackupProfiles) {
    const BackupProfile* after = backupProfile(next, before.ID);
    bool changed = !after || after->ServerURL != before.ServerURL || after->OutputDir != before.OutputDir ||
                   after->ScheduleTime != before.ScheduleTime || (previous.BackupEnabled && !next.BackupEnabled);
    if (!changed && archiveFolderChanged) {
      auto folder = backupSettingsFolder(before.OutputDir);
      if (!folder) return failWith(folder.error());
      changed = !folder->empty() && overlapFolders(*folder, newArchiveFolder);
    }
    if (!changed) continue;
    auto module = jobs::backupModuleOrError(before.ID);
    if (!module) return failWith(module.error());
    auto lock = lockBackupProfileJob(*module);
    if (!lock) return failWith(lock.error());
    held->push_back(std::move(*lock));
  }
  return release;
}

Result<BackupService::ScheduleUpdate> BackupService::updateBackupSchedules(const Settings& next,
                                                                           const Settings& previous) {
  struct Moved {
    std::string module;
    std::string time;
  };
  auto changed = std::make_shared<std::vector<Moved>>();
  Rollback rollback = [self = *this, changed]() mutable -> Result<void> {
    Context ctx = Context::background().withTimeout(jobs::kSwitchTimeout);
    CancelOnExit done{ctx};
    std::vector<Error> errors;
    for (auto it = changed->rbegin(); it != changed->rend(); ++it)
      if (auto r = self.setBackupSchedule(ctx, it->module, it->time, true, true); !r) errors.push_back(r.error());
    if (errors.empty()) return {};
    return fail(Error::join(std::move(errors)));
  };
  // Where no manager answers in this session but a job's files stand in
  // the unit folder, the change reaches those files, which the next session
  // loads: settings and job never part.
  ScheduleUpdate update{.rollback = rollback};
  Context ctx = Context::background().withTimeout(jobs::kSwitchTimeout);
  CancelOnExit done{ctx};
  auto failWith = [&](const Error& e) -> Result<ScheduleUpdate> {
    std::vector<Error> errors{e};
    if (auto r = rollback(); !r) errors.push_back(r.error());
    return fail(Error::join(std::move(errors)));
  };
  for (const BackupProfile& before : previous.BackupProfiles) {
    const BackupProfile* after = backupProfile(next, before.ID);
    const bool configuredNow = after && next.BackupEnabled && configured(*after);
    const bool configuredBefore = previous.BackupEnabled && configured(before);
    const bool sameTime = after && after->ScheduleTime == before.ScheduleTime;
    if (sameTime && !(configuredBefore && !configuredNow)) continue;
    auto module = jobs::backupModuleOrError(before.ID);
    if (!module) return failWith(module.error());
    // A job set to load with the next session counts as on: left alone it
    // would come back with the old time, or for a profile that is gone.
    auto on = core_.c.agents->switchedOn(ctx, *module, core_.keyRoot);
    if (!on) return failWith(on.error());
    if (!*on) continue;
    changed->push_back(Moved{.module = *module, .time = before.ScheduleTime});
    auto set = setBackupSchedule(ctx, *module, after ? after->ScheduleTime : "", configuredNow, true);
    if (!set) return failWith(set.error());
    if (*set == jobs::Effect::NextSession) update.nextSession = true;
  }
  return update;
}

}  // namespace molvex::storage
