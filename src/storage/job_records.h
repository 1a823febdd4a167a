// Job records, job locks and progress files of the long runs (archive sync,
// backup runs), kept entirely in the storage root's "jobs" folder so that the
// window process and every worker can start, observe and finish a run.
// The functions are safe to call from any thread; the job lock is the only
// exclusion between runs of one module, across processes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "filelock/filelock.h"
#include "storage/settings.h"

namespace molvex::storage {

// "задание уже выполняется": another run holds the module's job lock.
extern const Error errJobRunning;

// A module's or job's status as the pages see it. The object members hold
// the records of the owning subsystems; null (or an empty list) is absent.
struct Status {
  std::string state;
  std::string message;
  std::string updatedAt;
  std::string lastSuccessAt;
  json::Value databaseBackup;
  json::Array problems;
  json::Value progress;
  json::Value backupProgress;
  json::Value summary;
  bool operator==(const Status&) const = default;
};

// The job record: the status with the run's scope and run id.
struct JobState {
  Status status;
  std::string scope;
  std::string runId;
  bool operator==(const JobState&) const = default;
};

json::Object toJSON(const Status& s);
json::Value toJSON(const JobState& s);
Result<JobState> decodeJobState(const json::Value& v);

std::string jobsFolder(const std::string& root);
std::string jobRecordPath(const std::string& root, const std::string& module);
std::string jobLockPath(const std::string& root, const std::string& module);
std::string jobProgressPath(const std::string& root, const std::string& module, const std::string& runId);

bool isBackupModule(const std::string& module);

// 64 hex digits of the SHA-256 of the job's target (server and folder).
std::string jobScope(const std::string& module, const Settings& settings);

// A lock of the storage root at root refused because its file system has
// none (Unsupported): the same error, worded as such and naming the root.
// Any other error is returned as it is.
Error storageLockError(const std::string& root, const Error& e);

// Takes the lock without waiting; busy gives errJobRunning, a file system
// without locks storageLockError.
Result<filelock::Lock> lockJob(const std::string& path);

// The module's record; the fallback when there is none (a folder in its
// place included, which the next write sets aside) or it has another scope.
Result<JobState> readJobState(const std::string& root, const std::string& module, const std::string& scope,
                              const Status& fallback);

// What the pages see for a module: the record of the current scope, with
// live progress while the run is alive, or the interrupted-run error when a
// "running" record has lost its process; where the root's file system has
// no locks (no run can live there), that error.
Result<Status> jobStatus(const std::string& root, const std::string& module, const Settings& settings,
                         const Status& fallback);

// Records the run as "running" and returns the held job lock. Where the
// file system has no locks the run cannot start: the record says why.
Result<filelock::Lock> beginJobWithState(const std::string& root, const std::string& module, const Settings& settings,
                                         JobState state, const Clock& clock);
// Records the result; returns the run error (joined with a write failure).
Result<void> finishJobWithState(const std::string& root, const std::string& module, const Settings& settings,
                                JobState state, const std::optional<Error>& runError, const Clock& clock);

class ProgressPublisher;

// The job records of one storage root, stamped by the service's clock.
class JobRecords {
 public:
  JobRecords(std::string root, const Clock& clock, std::chrono::milliseconds progressInterval)
      : root_(std::move(root)), clock_(&clock), progressInterval_(progressInterval) {}

  Result<Status> status(const std::string& module, const Settings& s, const Status& fallback) const {
    return jobStatus(root_, module, s, fallback);
  }
  Result<filelock::Lock> begin(const std::string& module, const Settings& s, JobState state) const {
    return beginJobWithState(root_, module, s, std::move(state), *clock_);
  }
  Result<void> finish(const std::string& module, const Settings& s, JobState state,
                      const std::optional<Error>& runError) const {
    return finishJobWithState(root_, module, s, std::move(state), runError, *clock_);
  }
  // The progress file of one run of the module.
  std::unique_ptr<ProgressPublisher> publishProgress(const std::string& module, const std::string& runId) const;

 private:
  std::string root_;
  const Clock* clock_;
  std::chrono::milliseconds progressInterval_;
};

// Rewrites the progress file of one run at most once per interval (nothing
// in the first interval, nothing while nothing changed) and removes it when
// stopped. publish() never waits for the disk; stop() may be called any
// number of times and returns once the writer has ended and the file is gone.
class ProgressPublisher {
 public:
  explicit ProgressPublisher(std::string path, std::chrono::milliseconds interval = std::chrono::seconds(1));
  ~ProgressPublisher();
  ProgressPublisher(const ProgressPublisher&) = delete;
  ProgressPublisher& operator=(const ProgressPublisher&) = delete;

  void publish(json::Value record);
  // The same, made only when a write is due: for a reporter called on
  // every read, which then only hands over what it has.
  void publish(std::function<json::Value()> encode);
  void stop();

 private:
  void run();

  const std::string path_;
  const std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::condition_variable cv_;
  json::Value latest_;
  std::function<json::Value()> encode_;  // set: latest_ is not made yet
  uint64_t revision_ = 0;
  bool stopRequested_ = false;
  std::once_flag joined_;
  std::thread writer_;
};

}  // namespace molvex::storage
