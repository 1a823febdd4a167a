/*
 * Turns a worker's arguments into one run of one module: the command line gives a WorkerCommand,
 * that gives an App on the profile folder, and the App runs the archive sync or a backup profile.
 * The App's edition and system backup are set and leftovers removed before the module starts.
 * Outcomes that leave nothing to do become success at the end.
 */
#include "storage/worker.h"

#include "base/path.h"
#include "jobs/modules.h"
#include "storage/archive_service.h"
#include "storage/backup_service.h"
#include "storage/detail/core.h"
#include "storage/leftovers.h"
#include "storage/messages.h"

namespace molvex::storage {

Result<WorkerCommand> parseWorkerArgs(const std::vector<std::string>& args) {
  if (args.size() != 3 || args[1] != "--profile" || !args[2].starts_with("/"))
    return fail(msg::kWorkerUsage, ErrorKind::Invalid);
  // An unknown module passes here with the edition "backup"; runModule refuses it.
  return WorkerCommand{
      .module = args[0],
      .profile = path::clean(args[2]),
      .edition = args[0] == "archive" ? "archive" : "backup",
  };
}

namespace {

Result<void> runModule(const Context& ctx, App& app, const std::string& module) {
  if (module == "archive") {
    Settings s;
    {
      // The lock covers only the settings read, so the sync below runs without it.
      detail::Core& core = coreOf(app);
      std::lock_guard lock(core.locks.mu);
      s = MX_TRY(core.readSettings());
    }
    if (!archiveBackgroundConfigured(s)) return {};
    auto outcome = ArchiveService(app).SyncArchive(ctx);
    if (outcome.error) return fail(*outcome.error);
    return {};
  }
  if (auto profile = jobs::backupProfileID(module)) {
    MX_CHECK(BackupService(app).runBackupProfile(ctx, *profile, BackupRequest{}, true));
    return {};
  }
  return fail(msg::kUnknownModule, ErrorKind::Invalid);
}

}  // namespace

Result<void> runWorkerCommand(const Context& ctx, const std::vector<std::string>& args, Collaborators collaborators) {
  WorkerCommand cmd = MX_TRY(parseWorkerArgs(args));
  auto app = newAppWithCollaborators(cmd.profile, std::move(collaborators));
  // Comes before removeLeftovers, so a failed check ends the worker with nothing removed.
  if (cmd.edition == "backup") MX_CHECK(coreOf(*app).c.executable());
  withEdition(*app, cmd.edition);
  withSystemBackup(*app, false);
  removeLeftovers(*app);
  return runWorker(ctx, *app, cmd.module);
}

Result<void> runWorker(const Context& ctx, App& app, const std::string& module) {
  auto r = runModule(ctx, app, module);
  if (!r && (r.error().is(errJobRunning) || r.error().is(errBackupProfileNotFound))) return {};
  return r;
}

}  // namespace molvex::storage
