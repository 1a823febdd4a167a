// Stand-in for the archive edition's in-process scheduler `RunScheduler`
// until the archive sync lands: it only waits for the end of the program.
#pragma once

#include <memory>

#include "base/context.h"
#include "standins/storage_app.h"

namespace molvex::app::standin {

// Returns when ctx ends. Runs as a task of its own.
void RunScheduler(const Context& ctx, std::shared_ptr<App> app);

}  // namespace molvex::app::standin
