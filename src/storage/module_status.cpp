// What the main window asks about a module: its status, whether its launchd
// agent is loaded, and switching that agent on or off.
#include "platform/fs/fs.h"
#include "jobs/modules.h"
#include "storage/app.h"
#include "storage/backup_service.h"
#include "storage/detail/core.h"
#include "storage/messages.h"

namespace molvex::storage {

using detail::CancelOnExit;

namespace {

Error unknownModule() { return Error(msg::kUnknownModule, ErrorKind::Invalid); }

}  // namespace

Result<Status> App::GetStatus(const std::string& module) {
  detail::Core& core = *core_;
  Settings s;
  {
    std::lock_guard lock(core.locks.mu);
    s = MX_TRY(core.readSettings());
  }
  if (module == "backup") return BackupService(*this).backupProfileStatus(s, "");
  if (module != "archive") return fail(unknownModule());
  if (!s.ArchiveEnabled) return Status{.state = "disabled", .message = msg::kModuleOff};
  if (auto store = core.folders.archiveFor(s); !store) return Status{.state = "error", .message = store.error().text()};
  if (!s.ArchiveServer.empty() && !s.ArchiveAccessCode.empty())
    return core.jobs.status("archive", s, Status{.state = "ready", .message = msg::kArchiveReady});
  return Status{.state = "idle", .message = msg::kArchiveNeedConnectionStatus};
}

Result<BackgroundStatus> App::GetBackground(const Context& ctx, const std::string& module) {
  if (module == "backup") return BackupService(*this).GetBackupProfileBackground(ctx, "");
  if (module != "archive") return fail(unknownModule());
  detail::Core& core = *core_;
  if (core.edition == "backup") return fail(errArchiveEdition);
  Context check = ctx.withTimeout(jobs::kCheckTimeout);
  CancelOnExit done{check};
  // The window's own start-up pass first: its rebinding may have the job
  // unloaded for a moment, and the page must show what the pass leaves.
  core.startup.wait(check);
  if (!MX_TRY(core.c.agents->supported(check))) return BackgroundStatus{};
  bool enabled = MX_TRY(core.c.agents->enabled(check, "archive", core.keyRoot));
  return BackgroundStatus{.supported = true, .enabled = enabled};
}

Result<BackgroundStatus> App::SetBackground(const Context& ctx, const std::string& module, bool enabled) {
  if (module == "backup") return BackupService(*this).SetBackupProfileBackground(ctx, "", enabled);
  if (module != "archive") return fail(unknownModule());
  detail::Core& core = *core_;
  if (core.edition == "backup") return fail(errArchiveEdition);
  std::lock_guard background(core.locks.backgroundMu);
  if (enabled) {
    {
      std::lock_guard lock(core.locks.mu);
      Settings s = MX_TRY(core.readSettings());
      if (!archiveBackgroundConfigured(s)) return fail(msg::kConfigureBackgroundFirst, ErrorKind::Invalid);
    }
    // A switch-on needs a manager to start the job; a switch-off also
    // takes away files that a session without one would load later.
    Context check = ctx.withTimeout(jobs::kCheckTimeout);
    CancelOnExit done{check};
    if (!MX_TRY(core.c.agents->supported(check))) return fail(core.c.agents->unsupportedError());
  }
  std::string executable = MX_TRY(core.c.executable());
  {
    // A run of the module must not see its agent change under it; a busy
    // lock refuses at once rather than waiting for the run.
    MX_CHECK(fs::makeDirs(jobsFolder(core.root), 0700));
    filelock::Lock job = MX_TRY(lockJob(jobLockPath(core.root, "archive")));
    Context sw = ctx.withTimeout(jobs::kSwitchTimeout);
    auto set = core.c.agents->setEnabled(sw, "archive", core.keyRoot, executable, enabled);
    sw.cancel();
    MX_CHECK(set);
  }
  if (!enabled) core.archiveWake.send();
  // Read anew on a bound of its own (the switch may have spent its time on
  // the manager's last reading of the folder); a switch-off that succeeded
  // left no file and no link, so the job is off whatever the manager says.
  auto state = GetBackground(ctx, "archive");
  if (!state && !enabled) return BackgroundStatus{.supported = true, .enabled = false};
  return state;
}

}  // namespace molvex::storage
