// STAND-INS for the backup subsystem's side of the settings: the profile
// list is checked only for its access codes, no job lock or launchd agent
// is touched.
// backupSettingsFolder and overlappingBackupFolders are the real rules.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/release.h"
#include "storage/settings.h"

namespace molvex::storage {

// The save's rules for the profiles sent by the page. Built so far: a
// profile sent without an access code keeps its stored one while its
// server stays the same (ignoring case); the mirrors then follow the
// primary profile. Stand-in otherwise: the list is kept as sent.
Result<void> normalizeBackupProfiles(Settings& next, bool systemMode, const Settings& stored);

// Stand-ins: no lock taken, no agent changed.
Result<Release> lockBackupChanges(const Settings& next, const Settings& stored);
Result<Rollback> updateBackupSchedules(const Settings& next, const Settings& stored);

}  // namespace molvex::storage
