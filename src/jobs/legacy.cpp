// The earlier backup installation ran as a system-wide task, which exists
// only on Windows; here every interface to it answers at once.
#include "jobs/jobs.h"

namespace molvex::jobs {

BackupEnvironment backupEnvironment(std::string_view) { return {}; }

Result<std::string> legacyBackupConfigPath() { return fail(ErrUnsupported); }

Result<std::function<void()>> lockLegacyBackupRun(bool) { return fail(ErrUnsupported); }

Result<LegacyBackupSchedule> legacyBackupScheduleState(const Context&) { return fail(ErrUnsupported); }

Result<void> setLegacyBackupSchedule(const Context&, bool) { return fail(ErrUnsupported); }

Result<bool> legacyBackupRunning(const Context&) { return fail(ErrUnsupported); }

Result<void> prepareBackupSystemDestination(std::string_view) { return {}; }

}  // namespace molvex::jobs
