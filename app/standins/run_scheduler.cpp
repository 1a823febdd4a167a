/*
 * Waits in day-long sleeps until the context ends, doing no work.
 */
#include "standins/run_scheduler.h"

#include <chrono>

namespace molvex::app::standin {

void RunScheduler(const Context& ctx, std::shared_ptr<App>) {
  while (ctx.sleepFor(std::chrono::hours(24))) {
  }
}

}  // namespace molvex::app::standin
