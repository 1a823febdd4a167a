// The archive face: one archive sync around the pull (its checks, locks,
// job record, time limit and wake-ups) and whether a launchd agent has the
// schedule; the journal operations with the edition and settings checks,
// the store of the current settings, the archive data lock, the person
// acting and the file of an issued bundle; and the face's bound methods.
#include "storage/archive_service.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "archive/json.h"
#include "base/log.h"
#include "base/random.h"
#include "base/text.h"
#include "platform/fs/fs.h"
#include "storage/archive_journal.h"
#include "storage/archive_sync.h"
#include "storage/bindings.h"
#include "storage/detail/call_args.h"
#include "storage/detail/core.h"
#include "storage/export_marks.h"
#include "storage/leftovers.h"
#include "storage/messages.h"

namespace molvex::storage {

namespace {

constexpr auto kSettingsLockRetry = std::chrono::milliseconds(200);
constexpr const char* kIssueDeliveredKind = "issue_delivered";
// 1 << 20 is 1048576 bytes, sixteen times the limit for the forms of the archive's records.
constexpr size_t kMaxIssueInputBytes = 1 << 20;

// Runs fn on every way out of a scope unless dismissed.
struct OnExit {
  std::function<void()> fn;
  ~OnExit() {
    // An empty fn means dismissed. Without the test, calling an empty std::function would throw
    // out of a destructor and end the program.
    if (fn) fn();
  }
};

// Turns a pull's outcome into the status stored in the job record. With Seen 12, Imported 5 and
// Failed 2 the message is the success text filled with 12 and 5, followed by the attention text
// filled with 2, and the state is "warning"; with Failed 0 it stays "success". The problems are
// set before the error check, so a failed pull still reports them, but it gets no summary.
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

// Each round takes mu and then tries the settings lock. Success hands both to the returned
// Release, a busy file lock drops mu and waits, and any other error ends the loop at once. The
// caller must run the Release exactly once, or mu stays locked or is unlocked twice.
Result<Release> ArchiveService::lockArchiveSyncSettings(const Context& ctx) {
  while (!ctx.done()) {
    std::unique_lock lock(core_.locks.mu);
    auto settingsLock = core_.folders.openSettingsLock(false);
    if (settingsLock) {
      // The context may have ended while this thread waited for mu, so it is asked again before
      // any work starts.
      if (ctx.done()) break;  // both released on the way out
      // The lock object is moved into shared storage so that copies of the Release refer to one
      // and the same lock.
      auto held = std::make_shared<filelock::Lock>(std::move(*settingsLock));
      // Detaches the guard without unlocking. Otherwise its destructor would unlock mu on return,
      // and the Release would do it a second time.
      lock.release();
      return Release([this, held] {
        held->release();
        core_.locks.mu.unlock();
      });
    }
    if (!settingsLock.error().is(filelock::ErrBusy)) return fail(settingsLock.error());
    // mu is dropped before the pause; sleeping with it would stall every other user of the
    // settings for 200 ms a round.
    lock.unlock();
    ctx.sleepFor(kSettingsLockRetry);
  }
  return fail(*ctx.err());
}

// Runs in three stages. Under mu and the settings lock it checks the settings, opens the job
// record and sweeps leftovers; without them it pulls, guarded by the job lock; then it closes the
// record and takes mu once more to see whether the connection changed meanwhile. Errors before
// jobs.begin return directly, while later ones must pass through jobs.finish, or the record would
// keep showing a running sync.
archivepull::Outcome ArchiveService::SyncArchive(const Context& ctx) {
  if (core_.edition == "backup") return {{}, errArchiveEdition};

  auto locked = lockArchiveSyncSettings(ctx);
  if (!locked) return {{}, recordRefusedLock(locked.error())};
  // Covers the early returns below, up to the point where the locks are given back by hand.
  OnExit unlockSettings{*locked};

  auto settings = core_.readSettings();
  if (!settings) return {{}, settings.error()};
  // This copy serves the whole run. Settings saved during the pull do not affect it, and the
  // comparison at the end is made against it.
  const Settings s = std::move(*settings);
  if (!s.ArchiveEnabled) return {{}, Error(msg::kArchiveOff, ErrorKind::Invalid)};
  if (s.ArchiveServer.empty() || s.ArchiveAccessCode.empty())
    return {{}, Error(msg::kSyncNeedConnection, ErrorKind::Invalid)};
  auto store = core_.folders.archiveFor(s);
  if (!store) return {{}, store.error()};
  auto device = core_.c.archiveDevice(s.ArchiveServer);
  if (!device) return {{}, device.error()};

  // The same ID goes into the starting state, the progress publisher and the final state, which
  // ties all three to this run.
  const std::string runId = randomBase32(16);
  JobState start;
  start.status.message = msg::kSyncRunningMessage;
  start.status.progress = json::Object{{"phase", "preparing"}};
  start.runId = runId;
  auto jobLock = core_.jobs.begin("archive", s, start);
  if (!jobLock) return {{}, jobLock.error()};
  // Under the job lock: no pull of this store is running elsewhere.
  std::optional<Error> swept;
  if (auto storeRoot = store->root()) {
    // A failed sweep does not return here, because the job record is already open. It takes the
    // place of the pull further down and is recorded like a pull's error.
    if (auto removed = removePullLeftovers(*storeRoot); !removed) swept = removed.error();
  }

  // The time limit starts here, so waiting for the locks does not use it up.
  const Context run = ctx.withTimeout(core_.c.archiveSyncLimit);
  // Set while mu is still held, as it is when cleared after the run.
  core_.archiveCancel = [run] { run.cancel(); };
  // Dismissed before the release by hand; the guard would otherwise unlock both locks again at the
  // end of the function.
  unlockSettings.fn = nullptr;
  (*locked)();

  auto publisher = core_.jobs.publishProgress("archive", runId);
  ProgressPublisher* pub = publisher.get();
  archivepull::Connection conn{
      .server = s.ArchiveServer,
      .accessCode = s.ArchiveAccessCode,
      .device = *device,
      .progress = [pub](const archivepull::PullProgress& p) { pub->publish(archivepull::toJSON(p)); },
      .policy = s.ArchivePolicy,
  };
  archivepull::Outcome outcome = swept ? archivepull::Outcome{{}, *swept} : core_.c.archiveRun(run, conn, *store);

  JobState done;
  done.status = finalStatus(outcome);
  done.runId = runId;
  auto finished = core_.jobs.finish("archive", s, done, outcome.error);
  // A record that could not be written makes the sync fail even when the pull went well.
  if (!finished) outcome.error = finished.error();

  publisher->stop();
  bool changed = false;
  {
    // The settings are read again before the job lock is released, both under mu. If they cannot
    // be read, changed stays false and no wake-up is sent.
    std::lock_guard lock(core_.locks.mu);
    core_.archiveCancel = nullptr;
    auto again = core_.readSettings();
    jobLock->release();
    changed = again && archiveConnectionChanged(*again, s);
  }
  // Sent after mu is free. It ends the scheduler's wait, so a new server or code is tried at once
  // and not at the next tick.
  if (changed) core_.archiveWake.send();
  run.cancel();
  return outcome;
}

// Called when taking the locks has failed, so this thread does not hold mu and can lock it here.
// If the settings cannot be read there is nowhere to record the refusal, and e goes back alone.
Error ArchiveService::recordRefusedLock(const Error& e) {
  if (!e.isKind(ErrorKind::Unsupported)) return e;
  Settings s;
  {
    // Read without the lock that cannot be had; a save is atomic all the same.
    std::lock_guard lock(core_.locks.mu);
    auto read = core_.readSettings();
    if (!read) return e;
    s = std::move(*read);
  }
  auto finished = core_.jobs.finish("archive", s, JobState{}, e);
  return finished ? e : finished.error();
}

// Answers whether the window process should leave syncing to the agent. When the agent cannot be
// queried the answer is false, and the scheduler syncs itself. After that, each problem on the way
// to rebinding is logged and the first answer stands.
bool ArchiveService::archiveScheduleEnabled(const Context& ctx) {
  // One time limit covers both the query and the rebinding.
  Context check = ctx.withTimeout(jobs::kCheckTimeout);
  std::lock_guard background(core_.locks.backgroundMu);
  auto loaded = core_.c.agents->enabled(check, "archive", core_.keyRoot);
  if (!loaded) return false;
  // Outside the archive edition a loaded job is left as it is. In it, a
  // job that is not loaded goes on to the rebinding too, which loads it
  // when it is set to load with the session (its load was owed by a
  // process that has ended, or came due while the manager did not answer).
  if (core_.edition != "archive") return *loaded;

  auto executable = core_.c.executable();
  if (!executable) {
    logProblem(msg::kLogArchiveExecutable, executable.error());
    return *loaded;
  }
  if (auto made = fs::makeDirs(jobsFolder(core_.root), 0700); !made) {
    logProblem(msg::kLogArchiveLockFolder, made.error());
    return *loaded;
  }
  // Held until the function returns, so the agent is not rebound in the middle of a run. The
  // scheduler calls SyncArchive after this has returned, when the lock is free again.
  auto job = lockJob(jobLockPath(core_.root, "archive"));
  if (!job) {
    // A run holds it: the job's worker, or this process's own sync.
    if (!job.error().is(errJobRunning)) logProblem(msg::kLogArchiveLock, job.error());
    return *loaded;
  }
  jobs::Rebound rebound = core_.c.agents->rebindEnabledArchive(check, core_.keyRoot, *executable);
  if (rebound.error) {
    logProblem(msg::kLogArchiveRebind, *rebound.error);
    // After a failed rebinding either sign of a loaded agent counts: loaded before and not
    // reported now still gives true, which keeps the window from syncing beside it.
    return *loaded || rebound.loaded;
  }
  return rebound.loaded;
}

ArchiveService::ArchiveService(App& app) : core_(coreOf(app)) {}

// A name of nothing but spaces counts as missing; any other name is returned untrimmed.
std::string ArchiveService::localActor() {
  auto name = core_.c.userName();
  if (!name || trimSpace(*name).empty()) return msg::kLocalUser;
  return *name;
}

// Locks mu itself, so a caller must not hold it. The settings are returned by value, and mu is
// free again before the store is built.
Result<Settings> ArchiveService::enabledArchiveSettings() {
  if (core_.edition == "backup") return fail(errArchiveEdition);
  std::lock_guard lock(core_.locks.mu);
  Settings s = MX_TRY(core_.readSettings());
  if (!s.ArchiveEnabled) return fail(msg::kArchiveOff, ErrorKind::Invalid);
  return s;
}

Result<archive::Store> ArchiveService::archiveStore() {
  Settings s = MX_TRY(enabledArchiveSettings());
  return core_.folders.archiveFor(s);
}

Result<archive::EntryList> ArchiveService::listArchiveEntries() {
  std::shared_lock data(core_.locks.archiveDataMu);
  archive::Store store = MX_TRY(archiveStore());
  return store.listEntries();
}

// Takes no data lock of its own: listArchiveEntries does, and locking a shared mutex twice on one
// thread is not allowed.
Result<std::vector<archive::Entry>> ArchiveService::ListArchive() {
  archive::EntryList listed = MX_TRY(listArchiveEntries());
  return listed.entries();
}

Result<std::vector<archive::Event>> ArchiveService::ListArchiveEvents() {
  std::shared_lock data(core_.locks.archiveDataMu);
  archive::Store store = MX_TRY(archiveStore());
  (void)store.resumeDestructions();  // the journal is listed anyway
  return store.events();
}

// The request is normalized and the entry looked up before destination runs, so a bad request or
// ID fails before a save dialog opens. An empty path gives an empty result, not an error, and
// nothing is prepared. The shared data lock is held throughout, so a transfer cannot change the
// archive while the user is choosing.
Result<archive::IssueResult> ArchiveService::prepareArchiveIssue(const std::string& entryID,
                                                                 const IssueDestination& destination,
                                                                 const archive::IssueRequest& request) {
  std::shared_lock data(core_.locks.archiveDataMu);
  archive::Store store = MX_TRY(archiveStore());
  archive::IssueRequest normalized = MX_TRY(request.normalize());
  archive::Entry entry = MX_TRY(store.get(entryID));
  std::string path = MX_TRY(destination(entry));
  if (path.empty()) return archive::IssueResult{};
  // A named variable, so the mark lives until prepareIssue has returned.
  ExportMark mark = markExportFolder(core_.root, path);
  return store.prepareIssue(entryID, path, normalized, localActor());
}

Result<archive::IssueResult> ArchiveService::ExportArchive(const Context& ctx, const std::string& entryID,
                                                           const archive::IssueRequest& request) {
  return prepareArchiveIssue(
      entryID,
      [&](const archive::Entry& e) -> Result<std::string> {
        if (!core_.saveBundle) return fail(msg::kNoSaveDialog, ErrorKind::Unsupported);
        return core_.saveBundle(ctx, bundleName(e.Number, e.Version, core_.c.clock->now()));
      },
      request);
}

Result<archive::IssueResult> ArchiveService::ExportArchiveToDirectory(const std::string& entryID,
                                                                      const std::string& folder,
                                                                      const archive::IssueRequest& request) {
  // Refused before any lock or store is touched: "" and "copies" fail, "/Volumes/copies" goes on
  // to the folder checks.
  if (folder.empty() || !folder.starts_with("/")) return fail(msg::kChooseCopiesFolder, ErrorKind::Invalid);
  return prepareArchiveIssue(
      entryID, [&](const archive::Entry& e) { return folderBundlePath(folder, e, core_.c.clock->now()); }, request);
}

Result<archive::Event> ArchiveService::ConfirmArchiveIssue(const std::string& issueID) {
  std::shared_lock data(core_.locks.archiveDataMu);
  archive::Store store = MX_TRY(archiveStore());
  return store.closeIssue(issueID, localActor(), kIssueDeliveredKind, "");
}

namespace {

// Shared by the two export bindings, which carry the request at index 1 and index 2.
Result<archive::IssueRequest> issueArg(const BoundArgs& a, size_t i) {
  const json::Value* v = MX_TRY(a.value(i, kMaxIssueInputBytes, Error(msg::kBadIssueInput, ErrorKind::Invalid)));
  return decodeIssueRequest(*v);
}

// An empty vector gives an empty array, not null.
template <class T>
json::Value listJSON(const std::vector<T>& items) {
  json::Array out;
  for (const T& x : items) out.push_back(archive::toJSON(x));
  return out;
}

}  // namespace

// One face serves all the bindings, those of the records included. It refers to the App's core and
// does not own it.
void registerArchiveService(BindingTable& table, App& app) {
  using detail::kMaxTextArgBytes;
  using detail::moduleArgs;
  const std::string p = kBindingPrefix;
  auto face = std::make_shared<ArchiveService>(app);
  table.add(p + "SyncArchive", [face](const CallContext& call, const json::Array& args) -> Result<json::Value> {
    MX_CHECK(moduleArgs(args).count(0));
    archivepull::Outcome outcome = face->SyncArchive(call.ctx);
    // The reply is either the error or the counts; the result that came with an error is dropped
    // here.
    if (outcome.error) return fail(*outcome.error);
    return archivepull::toJSON(outcome.result);
  });
  // The list can be long: its answer is written straight from the compact
  // form into the reply.
  table.addWriter(p + "ListArchive",
                  [face](const CallContext&, const json::Array& args, std::string& out) -> Result<void> {
                    MX_CHECK(moduleArgs(args).count(0));
                    archive::EntryList listed = MX_TRY(face->listArchiveEntries());
                    // Reached after the list was read, so a failed call leaves out untouched.
                    listed.writeJSON(out);
                    return {};
                  });
  table.add(p + "ListArchiveEvents", [face](const CallContext&, const json::Array& args) -> Result<json::Value> {
    MX_CHECK(moduleArgs(args).count(0));
    auto events = MX_TRY(face->ListArchiveEvents());
    return listJSON(events);
  });
  table.add(p + "ExportArchive", [face](const CallContext& call, const json::Array& args) -> Result<json::Value> {
    BoundArgs a = moduleArgs(args);
    MX_CHECK(a.count(2));
    std::string id = MX_TRY(a.text(0, kMaxTextArgBytes));
    archive::IssueRequest request = MX_TRY(issueArg(a, 1));
    archive::IssueResult r = MX_TRY(face->ExportArchive(call.ctx, id, request));
    return toJSON(r);
  });
  table.add(p + "ExportArchiveToDirectory", [face](const CallContext&, const json::Array& args) -> Result<json::Value> {
    BoundArgs a = moduleArgs(args);
    MX_CHECK(a.count(3));
    std::string id = MX_TRY(a.text(0, kMaxTextArgBytes));
    std::string folder = MX_TRY(a.text(1, kMaxTextArgBytes));
    archive::IssueRequest request = MX_TRY(issueArg(a, 2));
    archive::IssueResult r = MX_TRY(face->ExportArchiveToDirectory(id, folder, request));
    return toJSON(r);
  });
  table.add(p + "ConfirmArchiveIssue", [face](const CallContext&, const json::Array& args) -> Result<json::Value> {
    BoundArgs a = moduleArgs(args);
    MX_CHECK(a.count(1));
    std::string id = MX_TRY(a.text(0, kMaxTextArgBytes));
    archive::Event e = MX_TRY(face->ConfirmArchiveIssue(id));
    return archive::toJSON(e);
  });
  registerArchiveRecords(table, face);
}

}  // namespace molvex::storage
