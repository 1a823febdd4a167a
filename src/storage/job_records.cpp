/*
 * Keeps the latest run of each module as a JSON record, next to a lock file and a progress file
 * per run. Beginning a run takes the lock, writes "running" and hands the lock to the caller;
 * finishing replaces the record but takes no lock itself, so the caller should still hold the one
 * from the beginning. A status query trusts "running" only while the lock is busy, and otherwise
 * reports the run as interrupted. Progress is written by a separate thread, which shares its state
 * with the publishing threads under one mutex.
 */
#include "storage/job_records.h"

#include <cerrno>

#include "platform/fs/durable.h"
#include "platform/fs/fs.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/sha256.h"
#include "base/text.h"
#include "jobs/modules.h"
#include "storage/messages.h"

namespace molvex::storage {

// lockJob returns this very error and jobStatus tests for it with is(), which tells a live run
// from a lock that failed for another reason.
const Error errJobRunning(msg::kJobRunning, ErrorKind::Busy);

namespace {

constexpr size_t kMaxJobFileBytes = 4 << 20;

// Decides what toJSON leaves out: null, {} and [] are dropped, while false, 0 and an empty string
// are kept.
bool present(const json::Value& v) {
  if (v.isNull()) return false;
  if (v.isObject()) return !v.asObject().empty();
  if (v.isArray()) return !v.asArray().empty();
  return true;
}

// A missing or null field reads as empty, which mirrors toJSON leaving empty fields out. Another
// type is an error, not a default.
Result<std::string> stringField(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (!v || v->isNull()) return std::string();
  if (!v->isString()) return fail("некорректное поле «" + std::string(key) + "»", ErrorKind::Corrupt);
  return v->asString();
}

Result<json::Value> readJSONFile(const std::string& p) {
  std::string text = MX_TRY(fs::readFile(p, {.maxBytes = kMaxJobFileBytes}));
  return json::parse(text);
}

bool isNotFound(const Error& e) { return e.sysErrno() == ENOENT; }

// The last success carried over from a previous record of the same scope.
std::string previousLastSuccess(const JobState& prev) {
  // The order matters after a failure: a failed record has its own later updatedAt, but its
  // lastSuccessAt still names the good run. Only a "success" record without that field lends its
  // updatedAt.
  if (!prev.status.lastSuccessAt.empty()) return prev.status.lastSuccessAt;
  if (prev.status.state == "success") return prev.status.updatedAt;
  return {};
}

}  // namespace

json::Object toJSON(const Status& s) {
  json::Object o;
  o.set("state", s.state);
  o.set("message", s.message);
  if (!s.updatedAt.empty()) o.set("updatedAt", s.updatedAt);
  if (!s.lastSuccessAt.empty()) o.set("lastSuccessAt", s.lastSuccessAt);
  if (present(s.databaseBackup)) o.set("databaseBackup", s.databaseBackup);
  if (!s.problems.empty()) o.set("problems", s.problems);
  if (present(s.progress)) o.set("progress", s.progress);
  if (present(s.backupProgress)) o.set("backupProgress", s.backupProgress);
  if (present(s.summary)) o.set("summary", s.summary);
  return o;
}

json::Value toJSON(const JobState& s) {
  json::Object o = toJSON(s.status);
  o.set("scope", s.scope);
  if (!s.runId.empty()) o.set("runId", s.runId);
  return o;
}

Result<JobState> decodeJobState(const json::Value& v) {
  if (!v.isObject()) return fail("запись задания должна быть объектом JSON", ErrorKind::Corrupt);
  const json::Object& o = v.asObject();
  JobState j;
  j.status.state = MX_TRY(stringField(o, "state"));
  j.status.message = MX_TRY(stringField(o, "message"));
  j.status.updatedAt = MX_TRY(stringField(o, "updatedAt"));
  j.status.lastSuccessAt = MX_TRY(stringField(o, "lastSuccessAt"));
  // This and the other object members are copied whatever their JSON type; only the texts and the
  // problem list are checked.
  if (const json::Value* x = o.find("databaseBackup")) j.status.databaseBackup = *x;
  if (const json::Value* x = o.find("problems"); x && !x->isNull()) {
    if (!x->isArray()) return fail("некорректное поле «problems»", ErrorKind::Corrupt);
    j.status.problems = x->asArray();
  }
  if (const json::Value* x = o.find("progress")) j.status.progress = *x;
  if (const json::Value* x = o.find("backupProgress")) j.status.backupProgress = *x;
  if (const json::Value* x = o.find("summary")) j.status.summary = *x;
  j.scope = MX_TRY(stringField(o, "scope"));
  j.runId = MX_TRY(stringField(o, "runId"));
  return j;
}

std::string jobsFolder(const std::string& root) { return path::join({root, "jobs"}); }
std::string jobRecordPath(const std::string& root, const std::string& module) {
  return path::join({jobsFolder(root), module + ".json"});
}
std::string jobLockPath(const std::string& root, const std::string& module) {
  return path::join({jobsFolder(root), module + ".lock"});
}
// Hashing gives 64 hex digits for any run id, so a slash or an overlong id cannot change the
// folder or break the file name.
std::string jobProgressPath(const std::string& root, const std::string& module, const std::string& runId) {
  return path::join({jobsFolder(root), module + ".progress-" + sha256Hex(runId) + ".json"});
}

bool isBackupModule(const std::string& module) { return jobs::backupProfileID(module).has_value(); }

std::string jobScope(const std::string& module, const Settings& settings) {
  std::string text;
  if (isBackupModule(module)) {
    text = toLowerSimple(settings.BackupServer);
    // The zero byte keeps the two parts apart: without it, server "ab" with folder "c" would hash
    // the same as server "a" with folder "bc". The server is lowercased, so a change of its case
    // keeps the history; the folder is hashed as written.
    text.push_back('\0');
    text += settings.BackupDestination;
  } else {
    text = toLowerSimple(settings.ArchiveServer);
    // With no folder set, the hash covers the server alone, without a separator.
    if (!settings.ArchiveFolder.empty()) {
      text.push_back('\0');
      text += settings.ArchiveFolder;
    }
  }
  return sha256Hex(text);
}

Error storageLockError(const std::string& root, const Error& e) {
  if (!e.isKind(ErrorKind::Unsupported)) return e;
  return e.withText(msg::fill(msg::kStorageWithoutLocks, {goQuote(root)}));
}

Result<filelock::Lock> lockJob(const std::string& path) {
  auto lock = filelock::open(path, false);
  if (!lock && lock.error().is(filelock::ErrBusy)) return fail(errJobRunning);
  // path is <root>/jobs/<module>.lock
  if (!lock) return fail(storageLockError(path::dir(path::dir(path)), lock.error()));
  return lock;
}

Result<JobState> readJobState(const std::string& root, const std::string& module, const std::string& scope,
                              const Status& fallback) {
  // The fallback carries no run id, so callers that get it look for no progress file.
  JobState fb{fallback, "", ""};
  const std::string path = jobRecordPath(root, module);
  auto text = fs::readFile(path, {.maxBytes = kMaxJobFileBytes});
  if (!text) {
    if (isNotFound(text.error())) return fb;
    // A folder in the record's place (what a power cut can leave) holds no
    // record: the next write sets it aside.
    if (auto st = fs::current().lstat(path); st && st->type == fs::FileType::Folder) return fb;
    // Other read failures are passed on, so an unreadable record is not mistaken for a job that
    // never ran.
    return fail(text.error());
  }
  auto parsed = json::parse(*text);
  if (!parsed) return fail(parsed.error().wrap(msg::kReadJobStatePrefix));
  auto state = decodeJobState(*parsed);
  if (!state) return fail(state.error().wrap(msg::kReadJobStatePrefix));
  // An empty scope turns this check off. Begin and finish use that to find the previous run id
  // even when the settings now point elsewhere.
  if (!scope.empty() && state->scope != scope) return fb;
  return *state;
}

Result<Status> jobStatus(const std::string& root, const std::string& module, const Settings& settings,
                         const Status& fallback) {
  std::string scope = jobScope(module, settings);
  JobState record = MX_TRY(readJobState(root, module, scope, fallback));
  // Any other state is final and needs no look at the lock.
  if (record.status.state != "running") return record.status;

  // Trying the lock is the test for life: busy means some process still holds it. If it is
  // obtained, it stays held until the return, so no run can begin during the second read below.
  auto lock = lockJob(jobLockPath(root, module));
  if (!lock && lock.error().isKind(ErrorKind::Unsupported)) {
    // No run can hold a lock here, so none is alive: why none can start.
    Status st = record.status;
    // Only the returned copy changes here; the record on disk stays as it is.
    st.state = "error";
    st.message = lock.error().text();
    st.progress = json::Value();
    st.backupProgress = json::Value();
    return st;
  }
  if (!lock) {
    if (!lock.error().is(errJobRunning)) return fail(lock.error());
    // A run is really under way: show its live progress.
    if (isBackupModule(module)) {
      // Read again because the first read came before the lock test: the run seen then may have
      // ended and another begun, with a different run id and progress file.
      auto again = readJobState(root, module, scope, fallback);
      if (!again) return fail(again.error());
      if (again->status.state == "running" && !again->runId.empty()) {
        auto progress = readJSONFile(jobProgressPath(root, module, again->runId));
        if (progress && progress->isObject()) {
          const json::Value* stage = progress->find("stage");
          // Progress without a non-empty "stage" text is ignored, and the record's own value
          // stays.
          if (stage && stage->isString() && !stage->asString().empty()) again->status.backupProgress = *progress;
        }
      }
      return again->status;
    }
    if (module == "archive" && !record.runId.empty()) {
      auto progress = readJSONFile(jobProgressPath(root, module, record.runId));
      if (progress) record.status.progress = *progress;
    }
    return record.status;
  }

  // The lock was free: the run that wrote "running" ended without its result.
  auto again = readJobState(root, module, scope, fallback);
  if (!again) return fail(again.error());
  // This second read decides. A run may have written its result and released the lock after the
  // first read, and that result must not be reported as an interruption.
  Status st = again->status;
  if (st.state == "running") {
    st.state = "error";
    st.message = msg::kRunInterrupted;
    st.progress = json::Value();
    st.backupProgress = json::Value();
    // The dead run's publisher never got to remove its file. The record on disk still says
    // "running", so later queries reach the same answer until a new run replaces it.
    if (isBackupModule(module) && !again->runId.empty())
      (void)fs::removeFile(jobProgressPath(root, module, again->runId));
  }
  return st;
}

Result<filelock::Lock> beginJobWithState(const std::string& root, const std::string& module, const Settings& settings,
                                         JobState state, const Clock& clock) {
  // The lock file lives in this folder, so the folder must exist before the lock is tried.
  MX_CHECK(fs::makeDirs(jobsFolder(root), 0700));
  auto locked = lockJob(jobLockPath(root, module));
  if (!locked && locked.error().isKind(ErrorKind::Unsupported)) {
    // Written without the lock: no run of this module can hold it either.
    auto recorded = finishJobWithState(root, module, settings, JobState{}, locked.error(), clock);
    // A run error was passed in, so the call cannot succeed and recorded.error() is there: the
    // lock error, joined with a write failure if there was one.
    return fail(recorded.error());
  }
  filelock::Lock lock = MX_TRY(std::move(locked));
  bool backup = isBackupModule(module);
  state.status.state = "running";
  state.scope = jobScope(module, settings);
  // Only backup runs get their start time here; for other modules updatedAt stays as the caller
  // set it.
  if (backup) state.status.updatedAt = formatRFC3339Nano(clock.now());
  // Must come before the write below, which replaces the old run id and the history. A record that
  // cannot be read carries nothing over and does not stop the run.
  if (auto prev = readJobState(root, module, "", Status{})) {
    if (prev->scope == state.scope) {
      // Replaces whatever problems the caller passed, so the pages keep showing the last known
      // ones while the run is going.
      state.status.problems = prev->status.problems;
      if (backup) state.status.lastSuccessAt = previousLastSuccess(*prev);
    }
    // Removes what a run that died left behind, whatever its scope; after the write nothing would
    // name that file any more.
    if (!prev->runId.empty()) (void)fs::removeFile(jobProgressPath(root, module, prev->runId));
  }
  auto written = writeJSON(jobRecordPath(root, module), toJSON(state));
  if (!written) return fail(written.error().wrap(msg::kWriteJobStatePrefix));  // the lock goes with `lock`
  return lock;
}

Result<void> finishJobWithState(const std::string& root, const std::string& module, const Settings& settings,
                                JobState state, const std::optional<Error>& runError, const Clock& clock) {
  state.status.progress = json::Value();
  state.status.backupProgress = json::Value();
  state.status.updatedAt = formatRFC3339Nano(clock.now());
  // Without a run error the state and message are recorded as the caller set them.
  if (runError) {
    state.status.state = "error";
    state.status.message = runError->text();
  }
  state.scope = jobScope(module, settings);
  if (isBackupModule(module)) {
    // Read before the write below, for the run id and the last success that begin stored.
    auto prev = readJobState(root, module, "", Status{});
    if (prev && !prev->runId.empty()) (void)fs::removeFile(jobProgressPath(root, module, prev->runId));
    if (state.status.state == "success") {
      state.status.lastSuccessAt = state.status.updatedAt;
    } else if (prev && prev->scope == state.scope) {
      // Success at 10:00, then a failure at 11:00 for the same target: begin carried 10:00 over,
      // and this keeps it beside updatedAt 11:00. For another target the old success says nothing,
      // so it is dropped.
      state.status.lastSuccessAt = previousLastSuccess(*prev);
    }
  }
  auto written = writeJSON(jobRecordPath(root, module), toJSON(state));
  if (!written) {
    Error w = written.error().wrap(msg::kSaveJobResultPrefix);
    // Joined so that a full disk, say, does not hide why the run itself failed.
    if (runError) return fail(Error::join({*runError, w}));
    return fail(w);
  }
  if (runError) return fail(*runError);
  return {};
}

std::unique_ptr<ProgressPublisher> JobRecords::publishProgress(const std::string& module,
                                                               const std::string& runId) const {
  return std::make_unique<ProgressPublisher>(jobProgressPath(root_, module, runId), progressInterval_);
}

ProgressPublisher::ProgressPublisher(std::string path, std::chrono::milliseconds interval)
    : path_(std::move(path)), interval_(interval) {
  // Started in the body, when every member that run() uses has been built.
  writer_ = std::thread([this] { run(); });
}

// A std::thread destroyed while still joinable ends the process, so the writer is joined first.
ProgressPublisher::~ProgressPublisher() { stop(); }

void ProgressPublisher::publish(json::Value record) {
  std::lock_guard lock(mu_);
  latest_ = std::move(record);
  // Drops a pending encoder; otherwise the writer would later put its older record over this one.
  encode_ = nullptr;
  ++revision_;
}

void ProgressPublisher::publish(std::function<json::Value()> encode) {
  std::lock_guard lock(mu_);
  // The function runs later on the writer thread with mu_ held. It must not call publish() or
  // stop(), which would deadlock, and what it captures must live until stop() returns. One
  // replaced before a write is due is never called.
  encode_ = std::move(encode);
  ++revision_;
}

void ProgressPublisher::stop() {
  {
    std::lock_guard lock(mu_);
    // Set under the mutex, so the writer cannot test the flag, miss the notification and then
    // sleep a whole interval.
    stopRequested_ = true;
  }
  cv_.notify_all();
  // Joining twice is an error; call_once lets one caller join and makes concurrent callers wait
  // until that is done.
  std::call_once(joined_, [this] { writer_.join(); });
}

void ProgressPublisher::run() {
  // Equal to the initial revision_, so no file appears before the first publish.
  uint64_t written = 0;
  std::unique_lock lock(mu_);
  while (true) {
    // True means a stop was requested, false that the interval has passed. A record published just
    // before the stop is not written, as the file is about to go anyway.
    if (cv_.wait_for(lock, interval_, [this] { return stopRequested_; })) break;
    uint64_t revision = revision_;
    if (revision == written) continue;
    if (encode_) {
      // Stored in latest_, so a retry after a failed write still has the record although the
      // encoder is gone.
      latest_ = encode_();
      encode_ = nullptr;
    }
    json::Value record = latest_;
    // The disk is written without the mutex, from a copy, so publishers do not wait for it.
    lock.unlock();
    bool ok = writeJSONFile(path_, record, false).has_value();  // a failed write is retried next tick
    lock.lock();
    // Takes the revision read before the write, not the current one. If 5 is being written while a
    // publish makes it 6, written becomes 5 and the next tick writes again.
    if (ok) written = revision;
    if (stopRequested_) break;
  }
  // Removal comes after the loop, when this thread can no longer write the file back.
  lock.unlock();
  (void)fs::removeFile(path_);
}

}  // namespace molvex::storage
