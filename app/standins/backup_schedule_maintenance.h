// `RunBackupScheduleMaintenance` of the storage service, kept here until the
// storage package takes it over. It rebinds launchd agents, which this
// platform does not have, so here it ends at once: that is its real
// behaviour on Linux, not a placeholder.
#pragma once

#include "base/context.h"
#include "storage/app.h"

namespace molvex::app::standin {

// Returns at once unless the edition is "backup" and agents are supported.
void RunBackupScheduleMaintenance(const Context& ctx, storage::App& app);

}  // namespace molvex::app::standin
