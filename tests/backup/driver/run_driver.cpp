// Prints "READY" once its stop handlers are in place, then runs the backup
// and prints {"result": …, "error": text or null} on one line. SIGTERM and
// SIGINT cancel the run, as they do for the worker. With
// MOLVEX_BACKUP_KILL_WHILE_INSTALLING set it kills itself with SIGKILL as soon
// as a pack's first bytes are staged.
//
// File-system faults, through the layer's double:
//   MOLVEX_BACKUP_KILL_AT=<call>:<n>:<match>  SIGKILL at the n-th call of
//       that kind (open, unlink, rename) whose path contains match;
//   MOLVEX_BACKUP_HOLD_AT=<call>:<n>:<match>:<file>  at that call, prints
//       "HELD" and waits until file exists, then goes on;
//   MOLVEX_BACKUP_NO_UNNAMED=1  no files without a name, as on a file
//       system that has none.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backup/records.h"
#include "backup/run.h"
#include "base/json.h"
#include "fakes/fault_fs.h"
#include "platform/stopsignal/stopsignal.h"

namespace {

struct CallPlan {
  molvex::fs::Call call;
  int n = 1;
  std::string match;
  std::string rest;
};

std::optional<CallPlan> callPlan(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  std::vector<std::string> parts;
  std::string text = v;
  for (size_t at = 0;;) {
    size_t colon = parts.size() < 3 ? text.find(':', at) : std::string::npos;
    parts.push_back(text.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  if (parts.size() < 3) return std::nullopt;
  CallPlan p;
  if (parts[0] == "open") {
    p.call = molvex::fs::Call::Open;
  } else if (parts[0] == "unlink") {
    p.call = molvex::fs::Call::Unlink;
  } else if (parts[0] == "rename") {
    p.call = molvex::fs::Call::Rename;
  } else {
    return std::nullopt;
  }
  p.n = std::atoi(parts[1].c_str());
  p.match = parts[2];
  if (parts.size() > 3) p.rest = parts[3];
  return p;
}

}  // namespace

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
  test::FaultFileSystem faults;
  std::optional<fs::ScopedFileSystem> scoped;
  const auto killAt = callPlan("MOLVEX_BACKUP_KILL_AT");
  const auto holdAt = callPlan("MOLVEX_BACKUP_HOLD_AT");
  const char* noUnnamed = std::getenv("MOLVEX_BACKUP_NO_UNNAMED");
  if (killAt) faults.killAtCall(killAt->call, killAt->n, killAt->match);
  if (holdAt) {
    const std::string release = holdAt->rest;
    faults.pauseAtCall(holdAt->call, holdAt->n, holdAt->match, [release] {
      std::printf("HELD\n");
      std::fflush(stdout);
      while (::access(release.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
  }
  if (noUnnamed && *noUnnamed) faults.refuseUnnamed(true);
  if (killAt || holdAt || (noUnnamed && *noUnnamed)) scoped.emplace(faults);
  std::printf("READY\n");
  std::fflush(stdout);
  backup::RunOutcome out = backup::RunWithOptions(ctx, argv[1], argv[2], argv[3], {});
  json::Object line{{"result", backup::toJSON(out.result)},
                    {"error", out.error ? json::Value(out.error->text()) : json::Value()}};
  std::printf("%s\n", json::compact(line).c_str());
  std::fflush(stdout);
  return out.error ? 1 : 0;
}
