// Worker mode: the windowless process a launchd agent starts to run one
// module once ("archive", "backup" or "backup-" + profile id) on one storage
// profile folder. The entry point parses the command line with
// parseWorkerArgs, builds the App on the profile folder and calls runWorker
// under a context that SIGINT, SIGTERM and SIGHUP cancel.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "storage/app.h"

namespace molvex::storage {

struct WorkerCommand {
  std::string module;
  std::string profile;  // absolute, cleaned lexically
  std::string edition;  // "archive" for the module "archive", else "backup"
};

// The arguments after "--worker": exactly the module, "--profile" and an
// absolute folder; otherwise msg::kWorkerUsage. The module itself is judged
// by runWorker.
Result<WorkerCommand> parseWorkerArgs(const std::vector<std::string>& args);

// The whole worker after the signal set-up: parseWorkerArgs, the
// executable check of the backup edition, an App built with newAppWithCollaborators (profile
// folder), withEdition and withSystemBackup (false), then runWorker. The
// collaborators are the real ones unless given (tests).
Result<void> runWorkerCommand(const Context& ctx, const std::vector<std::string>& args,
                              Collaborators collaborators = {});

// Runs the module once. A run under way elsewhere (errJobRunning) and a
// removed backup profile (errBackupProfileNotFound) count as success.
Result<void> runWorker(const Context& ctx, App& app, const std::string& module);

}  // namespace molvex::storage
