/*
 * Runs one storage command under a context that a stop signal cancels; if the watcher cannot
 * start, the command never runs.
 */
#include "worker_mode.h"

#include "base/context.h"
#include "platform/stopsignal/stopsignal.h"
#include "storage/worker.h"

namespace molvex::app {

Result<void> runWorkerMode(const std::vector<std::string>& args) {
  const Context ctx = Context::background().withCancel();
  Result<void> result;
  {
    // Destroyed at the block's end, before the final cancel.
    auto watcher = stopsignal::Watcher::start([ctx] { ctx.cancel(); });
    if (!watcher) return fail(watcher.error());
    result = storage::runWorkerCommand(ctx, args);
  }
  ctx.cancel();
  return result;
}

}  // namespace molvex::app
