// `RunBackupScheduleMaintenance` of the storage service, kept here until the
// storage package takes it over. It rebinds launchd agents, which this
// platform does not have, so here it ends at once: that is its real
// behaviour on Linux, not a placeholder.
#pragma once

#include <memory>

#include "base/context.h"
#include "standins/storage_app.h"

namespace molvex::app::standin {

// Agents supported on this platform.
inline constexpr bool kAgentsSupported = false;

// Returns at once unless the edition is "backup" and agents are supported.
void RunBackupScheduleMaintenance(const Context& ctx, std::shared_ptr<App> app);

}  // namespace molvex::app::standin
