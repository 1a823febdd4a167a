// The changes of one job, written once for every scheduler (detail/backend.h):
// install, remove and rebind, each of which leaves the job as it found it
// when a step fails. Internal to the jobs package (tests include it).
// Callers hold the package's change mutex.
//
// Restoring means the whole earlier state. The files (and link) go back
// first, which needs no manager, so a job that was loaded loads again at
// the next session even where the manager has died or hangs. Then, under
// a bound of its own that the caller's context does not cut short, the
// manager is asked to load the earlier job again (or to read the earlier
// files where it still has it loaded); a job that was not loaded is
// unloaded if the failed load took effect after all.
#pragma once

#include <chrono>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "jobs/detail/backend.h"
#include "jobs/detail/job.h"
#include "jobs/jobs.h"

namespace molvex::jobs {

// Loaded with exactly spec's definition for executable, or the earlier
// state back. A loaded job whose files already are that definition (and
// whose link is there) is left alone.
Result<void> installJob(const JobBackend& job, const Context& ctx, const JobSpec& spec, std::string_view executable,
                        std::chrono::milliseconds recoveryTimeout);

// Not loaded, and no file or link left; the earlier state back when the
// unload fails.
Result<void> removeJob(const JobBackend& job, const Context& ctx);

// Only a loaded job whose files differ from spec's definition for
// executable (in either form of the run at load) is installed again, in
// its calendar-only form. A loaded job with a file missing reports loaded
// with the read error.
Rebound rebindJob(const JobBackend& job, const Context& ctx, const JobSpec& spec, std::string_view executable,
                  std::chrono::milliseconds recoveryTimeout);

}  // namespace molvex::jobs
