// One archive sync around the pull: its checks, locks, job record, time
// limit and wake-ups; the scheduler loop; and whether a launchd agent has
// the schedule.
#include "storage/archive_sync.h"

#include "platform/fs/fs.h"
#include "base/log.h"
#include "base/random.h"
#include "storage/messages.h"

namespace molvex::storage {

namespace {

constexpr auto kSettingsLockRetry = std::chrono::milliseconds(200);

// Runs fn on every way out of a scope unless dismissed.
struct OnExit {
  std::function<void()> fn;
  ~OnExit() {
    if (fn) fn();
  }
};

Status finalStatus(const archivepull::Outcome& outcome) {
  const archivepull::PullResult& r = outcome.result;
  Status st;
  st.problems = archivepull::problemsJSON(r.Problems);
  if (outcome.error) return st;  // finishJobWithState fills state and message
  std::string seen = std::to_string(r.Seen), imported = std::to_string(r.Imported);
  st.message = msg::fill(msg::kSyncSuccess, {seen, imported});
  st.state = "success";
  if (r.Failed > 0) {
    std::string failed = std::to_string(r.Failed);
    st.state = "warning";
    st.message += msg::fill(msg::kSyncAttention, {failed});
  }
  st.summary = toJSON(ArchiveSyncSummary{r.Seen, r.Imported, r.Failed});
  return st;
}

}  // namespace

json::Value toJSON(const ArchiveSyncSummary& s) {
  return json::Object{{"seen", s.Seen}, {"imported", s.Imported}, {"failed", s.Failed}};
}

Result<Release> App::lockArchiveSyncSettings(const Context& ctx) {
  while (!ctx.done()) {
    std::unique_lock lock(mu_);
    auto settingsLock = openSettingsLock(false);
    if (settingsLock) {
      if (ctx.done()) break;  // both released on the way out
      auto held = std::make_shared<filelock::Lock>(std::move(*settingsLock));
      lock.release();
      return Release([this, held] {
        held->release();
        mu_.unlock();
      });
    }
    if (!settingsLock.error().is(filelock::ErrBusy)) return fail(settingsLock.error());
    lock.unlock();
    ctx.sleepFor(kSettingsLockRetry);
  }
  return fail(*ctx.err());
}

archivepull::Outcome App::SyncArchive(const Context& ctx) {
  if (edition_ == "backup") return {{}, errArchiveEdition};

  auto locked = lockArchiveSyncSettings(ctx);
  if (!locked) return {{}, locked.error()};
  OnExit unlockSettings{*locked};

  auto settings = readSettings();
  if (!settings) return {{}, settings.error()};
  const Settings s = std::move(*settings);
  if (!s.ArchiveEnabled) return {{}, Error(msg::kArchiveOff, ErrorKind::Invalid)};
  if (s.ArchiveServer.empty() || s.ArchiveAccessCode.empty())
    return {{}, Error(msg::kSyncNeedConnection, ErrorKind::Invalid)};
  auto store = archiveFor(s);
  if (!store) return {{}, store.error()};
  auto device = c_.archiveDevice(s.ArchiveServer);
  if (!device) return {{}, device.error()};

  const std::string runId = randomBase32(16);
  JobState start;
  start.status.message = msg::kSyncRunningMessage;
  start.status.progress = json::Object{{"phase", "preparing"}};
  start.runId = runId;
  auto jobLock = beginJobWithState("archive", s, start);
  if (!jobLock) return {{}, jobLock.error()};

  const Context run = ctx.withTimeout(c_.archiveSyncLimit);
  archiveCancel_ = [run] { run.cancel(); };
  unlockSettings.fn = nullptr;
  (*locked)();

  auto publisher = publishArchiveProgress(runId);
  ProgressPublisher* pub = publisher.get();
  archivepull::Connection conn{
      .Server = s.ArchiveServer,
      .AccessCode = s.ArchiveAccessCode,
      .Device = *device,
      .Progress = [pub](const archivepull::PullProgress& p) { pub->publish(archivepull::toJSON(p)); },
      .Policy = s.ArchivePolicy,
  };
  archivepull::Outcome outcome = c_.archiveRun(run, conn, *store);

  JobState done;
  done.status = finalStatus(outcome);
  done.runId = runId;
  auto finished = finishJobWithState("archive", s, done, outcome.error);
  if (!finished) outcome.error = finished.error();

  publisher->stop();
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    archiveCancel_ = nullptr;
    auto again = readSettings();
    jobLock->release();
    changed = again && archiveConnectionChanged(*again, s);
  }
  if (changed) wakeArchive();
  run.cancel();
  return outcome;
}

bool App::archiveScheduleEnabled(const Context& ctx) {
  Context check = ctx.withTimeout(jobs::kCheckTimeout);
  std::lock_guard background(backgroundMu_);
  auto loaded = c_.agents->Enabled(check, "archive", keyRoot_);
  if (!loaded || !*loaded) return false;
  if (edition_ != "archive") return true;

  auto executable = c_.executable();
  if (!executable) {
    logProblem(msg::kLogArchiveExecutable, executable.error());
    return true;
  }
  if (auto made = fs::makeDirs(jobsFolder(root_), 0700); !made) {
    logProblem(msg::kLogArchiveLockFolder, made.error());
    return true;
  }
  auto job = lockJob(jobLockPath(root_, "archive"));
  if (!job) {
    if (!job.error().is(errJobRunning)) logProblem(msg::kLogArchiveLock, job.error());
    return true;
  }
  jobs::Rebound rebound = c_.agents->RebindEnabledArchive(check, keyRoot_, *executable);
  if (rebound.error) {
    logProblem(msg::kLogArchiveRebind, *rebound.error);
    return true;
  }
  return rebound.loaded;
}

void RunScheduler(const Context& ctx, App& app, std::chrono::milliseconds interval) {
  if (app.edition() == "backup") return;
  using steady = std::chrono::steady_clock;
  steady::time_point nextTick = steady::now() + interval;
  while (!ctx.done()) {
    auto s = app.GetSettings();
    if (s && s->ArchiveEnabled && !s->ArchiveServer.empty() && s->ArchiveKeyStored &&
        !app.archiveScheduleEnabled(ctx))
      (void)app.SyncArchive(ctx);
    if (ctx.done()) break;
    // Like a ticker: a tick missed during a long pass fires once, at once.
    steady::time_point now = steady::now();
    if (now >= nextTick) {
      while (nextTick <= now) nextTick += interval;
      continue;
    }
    app.archiveWake().wait(ctx, nextTick - now);
    if (steady::now() >= nextTick) {
      while (nextTick <= steady::now()) nextTick += interval;
    }
  }
}

}  // namespace molvex::storage
