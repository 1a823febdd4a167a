// The process-wide change mutex, and the loads that a recovery could not
// finish. When a change fails and the earlier job's files are back but its
// manager does not answer in time to load it again, the job would stay off
// until the next session (a daily backup skipped). It is owed instead: a
// background thread asks the manager again every retry interval and loads
// the job once the manager answers, as long as the files are still the ones
// put back. A job the manager has loaded meanwhile, files that changed, or
// an answer that refuses end what is owed. The loads belong to the Agents
// that owe them (their copies share one LateLoads). The last copy's end
// cuts short a try under way and makes every load still owed at once, so a
// window that closes soon after its manager came back leaves no job off:
// bounded by kCloseTimeout in all, and given up once the manager has not
// answered a check within kCloseCheck. Whatever is still owed then is left
// to the next start-up pass, which loads a job that is set to load with the
// session but is not loaded, or to the next session. Internal to the jobs
// package.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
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

class LateLoads {
 public:
  LateLoads();
  ~LateLoads();
  LateLoads(const LateLoads&) = delete;
  LateLoads& operator=(const LateLoads&) = delete;

  // Any thread; the caller may hold the change mutex. The thread starts
  // with the first load owed.
  void owe(LateLoad load);

 private:
  struct Entry {
    LateLoad load;
    std::chrono::steady_clock::time_point due;
    uint64_t generation = 0;
  };
  void run();
  static bool attempt(const LateLoad& load, const Context& probe, const Context& ctx);

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry> owed_;
  std::thread thread_;
  bool closing_ = false;
  std::chrono::steady_clock::time_point closeBy_;
  Context tries_ = Context::background().withCancel();  // cut when the owner ends
};

}  // namespace molvex::jobs
