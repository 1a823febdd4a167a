// STAND-INS for the schedules' side of a settings save: no job lock or
// launchd agent is touched.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/release.h"
#include "storage/settings.h"

namespace molvex::storage {

// Stand-ins: no lock taken, no agent changed.
Result<Release> lockBackupChanges(const Settings& next, const Settings& stored);
Result<Rollback> updateBackupSchedules(const Settings& next, const Settings& stored);

}  // namespace molvex::storage
