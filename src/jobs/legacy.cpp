// The earlier backup installation ran as a system-wide task, which exists
// only on Windows; here every interface to it answers at once.
#include "jobs/jobs.h"

namespace molvex::jobs {

Result<std::function<void()>> LockLegacyBackupRun(bool) { return fail(ErrUnsupported); }

Result<LegacyBackupSchedule> LegacyBackupScheduleState(const Context&) { return fail(ErrUnsupported); }

Result<void> SetLegacyBackupSchedule(const Context&, bool) { return fail(ErrUnsupported); }

Result<bool> LegacyBackupRunning(const Context&) { return fail(ErrUnsupported); }

Result<void> PrepareBackupSystemDestination(std::string_view) { return {}; }

}  // namespace molvex::jobs
