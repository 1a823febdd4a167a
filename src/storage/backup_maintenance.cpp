// Start-up maintenance of the backup edition: every loaded job of a
// configured profile is pointed at the running program file and the
// profile's time, so an update or a moved program keeps the schedules
// working, and a job set to load with the session that is not loaded is
// loaded so. A profile whose backup runs is left for a later pass, and so is
// every profile after a manager that did not answer in time: late is not
// absent, so the next pass asks again.
#include "base/log.h"
#include "jobs/modules.h"
#include "storage/backup_profiles.h"
#include "storage/backup_service.h"
#include "storage/detail/core.h"
#include "storage/messages.h"
#include "storage/startup_pass.h"

namespace molvex::storage {

bool BackupService::rebindBackupSchedules(const Context& ctx) {
  auto executable = core_.c.executable();
  if (!executable) {
    logProblem(msg::kLogBackupExecutable, executable.error());
    return false;
  }
  // Saves and switches wait for the whole pass, launchd calls included.
  std::lock_guard background(core_.locks.backgroundMu);
  std::lock_guard settingsMu(core_.locks.mu);
  auto settingsLock = core_.folders.openSettingsLock(true);
  if (!settingsLock) {
    logProblem(msg::kLogBackupSettingsLock, settingsLock.error());
    return false;
  }
  auto s = core_.readSettings();
  if (!s) {
    logProblem(msg::kLogBackupSettings, s.error());
    return false;
  }
  if (!s->BackupEnabled) return false;
  auto pending = pendingLegacyMigration();
  if (!pending) {
    logProblem(msg::kLogLegacyMigration, pending.error());
    return false;
  }

  bool retry = false;
  for (const BackupProfile& p : s->BackupProfiles) {
    if (ctx.done()) return false;
    if (!configured(p) || isLegacyTarget(*pending, p.ID)) continue;
    auto module = jobs::backupModuleOrError(p.ID);
    if (!module) {
      logProblem(msg::kLogBackupProfile, module.error());
      continue;
    }
    auto job = lockBackupProfileJob(*module);
    if (!job) {
      if (job.error().is(errJobRunning)) {
        retry = true;
      } else {
        logProblem(msg::kLogBackupJobLock, job.error());
      }
      continue;
    }
    Context check = ctx.withTimeout(jobs::kCheckTimeout);
    jobs::Rebound rebound =
        core_.c.agents->rebindEnabledBackup(check, *module, core_.keyRoot, *executable, p.ScheduleTime);
    check.cancel();
    job->release();
    if (!rebound.error || ctx.done()) continue;
    logProblem(msg::kLogBackupRebind, *rebound.error);
    if (rebound.error->is(ErrDeadlineExceeded)) return true;
  }
  return retry;
}

void RunBackupScheduleMaintenance(const Context& ctx, App& app, std::chrono::milliseconds retry) {
  StartupPass& startup = coreOf(app).startup;
  FinishStartupPass started{startup};
  BackupService backup(app);
  if (app.edition() != "backup") return;
  {
    // A question that is not answered in time is no "unsupported": the
    // pass runs, and its rebindings say what the manager does.
    Context check = ctx.withTimeout(jobs::kCheckTimeout);
    auto supported = backup.agents().supported(check);
    check.cancel();
    if (supported && !*supported) return;
  }
  while (!ctx.done()) {
    const bool again = backup.rebindBackupSchedules(ctx);
    startup.finish();
    if (!again) return;
    if (!ctx.sleepFor(retry)) return;
  }
}

}  // namespace molvex::storage
