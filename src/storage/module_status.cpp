// What the main window asks about a module: its status, whether its launchd
// agent is loaded, and switching that agent on or off.
#include "platform/fs/fs.h"
#include "jobs/modules.h"
#include "storage/app.h"
#include "storage/messages.h"

namespace molvex::storage {

namespace {

Error unknownModule() { return Error(msg::kUnknownModule, ErrorKind::Invalid); }

}  // namespace

Result<Status> App::GetStatus(const std::string& module) {
  Settings s;
  {
    std::lock_guard lock(mu_);
    s = MX_TRY(readSettings());
  }
  if (module == "backup") return backupProfileStatus(s, "");
  if (module != "archive") return fail(unknownModule());
  if (!s.ArchiveEnabled) return Status{.state = "disabled", .message = msg::kModuleOff};
  if (auto store = archiveFor(s); !store) return Status{.state = "error", .message = store.error().text()};
  if (!s.ArchiveServer.empty() && !s.ArchiveAccessCode.empty())
    return jobStatus("archive", s, Status{.state = "ready", .message = msg::kArchiveReady});
  return Status{.state = "idle", .message = msg::kArchiveNeedConnectionStatus};
}

Result<BackgroundStatus> App::GetBackground(const Context& ctx, const std::string& module) {
  if (module == "backup") return GetBackupProfileBackground(ctx, "");
  if (module != "archive") return fail(unknownModule());
  if (edition_ == "backup") return fail(errArchiveEdition);
  if (!c_.agents->Supported()) return BackgroundStatus{};
  Context check = ctx.withTimeout(jobs::kCheckTimeout);
  bool enabled = MX_TRY(c_.agents->Enabled(check, "archive", keyRoot_));
  return BackgroundStatus{.supported = true, .enabled = enabled};
}

Result<BackgroundStatus> App::SetBackground(const Context& ctx, const std::string& module, bool enabled) {
  if (module == "backup") return SetBackupProfileBackground(ctx, "", enabled);
  if (module != "archive") return fail(unknownModule());
  if (edition_ == "backup") return fail(errArchiveEdition);
  std::lock_guard background(backgroundMu_);
  if (enabled) {
    std::lock_guard lock(mu_);
    Settings s = MX_TRY(readSettings());
    if (!archiveBackgroundConfigured(s)) return fail(msg::kConfigureBackgroundFirst, ErrorKind::Invalid);
  }
  std::string executable = MX_TRY(c_.executable());
  Context sw = ctx.withTimeout(jobs::kSwitchTimeout);
  {
    // A run of the module must not see its agent change under it; a busy
    // lock refuses at once rather than waiting for the run.
    MX_CHECK(fs::makeDirs(jobsFolder(root_), 0700));
    filelock::Lock job = MX_TRY(lockJob(jobLockPath(root_, "archive")));
    MX_CHECK(c_.agents->SetEnabled(sw, "archive", keyRoot_, executable, enabled));
  }
  if (!enabled) wakeArchive();
  return GetBackground(sw, "archive");
}

// STAND-INS for the backup profiles' agents until the backup side exists.
// Where agents are unsupported (Linux) these are their real answers.
Result<BackgroundStatus> App::GetBackupProfileBackground(const Context& ctx, const std::string& profileID) {
  std::string module = MX_TRY(jobs::backupModuleOrError(profileID.empty() ? "default" : profileID));
  if (!c_.agents->Supported()) return BackgroundStatus{};
  Context check = ctx.withTimeout(jobs::kCheckTimeout);
  bool enabled = MX_TRY(c_.agents->Enabled(check, module, keyRoot_));
  return BackgroundStatus{.supported = true, .enabled = enabled};
}

Result<BackgroundStatus> App::SetBackupProfileBackground(const Context&, const std::string& profileID, bool) {
  MX_CHECK(jobs::backupModuleOrError(profileID.empty() ? "default" : profileID));
  if (!c_.agents->Supported()) return fail(jobs::ErrUnsupported);
  return fail(msg::kBackupRunUnavailable, ErrorKind::Unsupported);
}

Result<void> App::runBackupProfile(const Context&, const std::string& profileID, bool) {
  Settings s;
  {
    std::lock_guard lock(mu_);
    s = MX_TRY(readSettings());
  }
  bool found = false;
  for (const BackupProfile& p : s.BackupProfiles) found = found || p.ID == profileID;
  if (!found) return fail(errBackupProfileNotFound);
  return fail(msg::kBackupRunUnavailable, ErrorKind::Unsupported);
}

}  // namespace molvex::storage
