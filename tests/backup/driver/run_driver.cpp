// Prints "READY" once its stop handlers are in place, then runs the backup
// and prints {"result": …, "error": text or null} on one line. SIGTERM and
// SIGINT cancel the run, as they do for the worker. With
// MOLVEX_BACKUP_KILL_WHILE_INSTALLING set it kills itself with SIGKILL as soon
// as a pack's first bytes are staged.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "backup/records.h"
#include "backup/run.h"
#include "base/json.h"
#include "platform/stopsignal/stopsignal.h"

int main(int argc, char** argv) {
  using namespace molvex;
  if (argc != 4) {
    std::fprintf(stderr, "usage: backup_run_driver <server> <access code> <copy folder>\n");
    return 2;
  }
  if (!stopsignal::install()) return 2;
  Context ctx = Context::background().withTimeout(backup::kRunLimit);
  auto watcher = stopsignal::Watcher::start([ctx] { ctx.cancel(); });
  if (!watcher) return 2;
  if (const char* kill = std::getenv("MOLVEX_BACKUP_KILL_WHILE_INSTALLING"); kill && *kill) {
    ctx = backup::withProgress(ctx, [](const backup::BackupProgress& p) {
      if (p.stage == "installingPack" && p.bytes > 0) ::raise(SIGKILL);
    });
  }
  std::printf("READY\n");
  std::fflush(stdout);
  backup::RunOutcome out = backup::RunWithOptions(ctx, argv[1], argv[2], argv[3], {});
  json::Object line{{"result", backup::toJSON(out.result)},
                    {"error", out.error ? json::Value(out.error->text()) : json::Value()}};
  std::printf("%s\n", json::compact(line).c_str());
  std::fflush(stdout);
  return out.error ? 1 : 0;
}
