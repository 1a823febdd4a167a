// The process-wide change mutex, and the loads that a recovery could not
// finish. When a change fails and the earlier job's files are back but its
// manager does not answer in time to load it again, the job would stay off
// until the next session (a daily backup skipped). It is owed instead: a
// background thread asks the manager again every retry interval and loads
// the job once the manager answers, as long as the files are still the ones
// put back. A job the manager has loaded meanwhile, files that changed, or
// an answer that refuses end what is owed. Internal to the jobs package.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "jobs/detail/backend.h"

namespace molvex::jobs {

// Held around every install, removal, rebinding and owed load in the
// process (innermost of the storage service's lock order).
std::mutex& changeMutex();

struct LateLoad {
  std::string key;  // one per job: a later one for the same job replaces it
  std::function<Result<std::unique_ptr<JobBackend>>()> backend;
  Snapshot restored;                  // what the recovery put back
  std::chrono::milliseconds retry;    // between two tries
  std::chrono::milliseconds timeout;  // of each manager call
};

// Any thread; the caller may hold the change mutex.
void oweLoad(LateLoad load);

}  // namespace molvex::jobs
