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
// files where it still has it loaded); a manager that does not answer
// within it is left to Recovery::unanswered. A job that was not loaded,
// or was loaded from files that were gone, is unloaded if the failed load
// took effect after all, and is not loaded again.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "jobs/detail/backend.h"
#include "jobs/detail/job.h"
#include "jobs/jobs.h"

namespace molvex::jobs {

// How a failed change gets the earlier job back.
struct Recovery {
  // The bound of the manager's part.
  std::chrono::milliseconds timeout = kRecoveryTimeout;
  // Told what was put back when a loaded job's files are back but its
  // manager did not answer in time to load it again.
  std::function<void(const Snapshot& restored)> unanswered;
};

// Loaded with exactly spec's definition for executable, or the earlier
// state back. A loaded job whose files already are that definition (and
// whose link is there) is left alone.
Result<void> installJob(const JobBackend& job, const Context& ctx, const JobSpec& spec, std::string_view executable,
                        const Recovery& recovery);

// Not loaded, and no file or link left; the earlier state back when the
// unload fails. The manager's forgetting the removed files afterwards is no
// part of the switch-off: its failure changes nothing, and it is bounded by
// kCheckTimeout within the caller's bound.
Result<void> removeJob(const JobBackend& job, const Context& ctx);

// Loaded, or set to load with the next session (every file there and the
// enable link, where the scheduler keeps one).
Result<bool> jobSwitchedOn(const JobBackend& job, const Context& ctx);

// Set to load with the next session, from the files alone.
Result<bool> jobForNextSession(const JobBackend& job);

// For a scheduler that keeps its jobs as files a session loads, with no
// manager to ask: the files of spec's definition for executable and the
// enable link, so that the next session loads the job; the earlier files
// back when a write fails.
Result<void> placeJob(const JobBackend& job, const JobSpec& spec, std::string_view executable);
// No file or link of the job left, without asking a manager.
Result<void> removeFiles(const JobBackend& job);

// Only a loaded job whose files differ from spec's definition for
// executable (in either form of the run at load) is installed again, in
// its calendar-only form. A loaded job with a file missing reports loaded
// with the read error. A job that is not loaded but set to load with the
// next session is installed in the calendar-only form and loaded (loaded
// true), or on failure left as it was (loaded false with the error); any
// other job that is not loaded is left alone.
Rebound rebindJob(const JobBackend& job, const Context& ctx, const JobSpec& spec, std::string_view executable,
                  const Recovery& recovery);

}  // namespace molvex::jobs
