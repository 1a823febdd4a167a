// Runs of backup profiles: the start under the settings locks with the
// group-run guard and the problem rule of scheduled runs, the run with its
// limit, progress file and final record, the run's folder check, and the
// network-share destinations, which this platform refuses.

#include <cerrno>

#include "base/path.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/text.h"
#include "jobs/modules.h"
#include "platform/fs/fs.h"
#include "storage/backup_service.h"
#include "storage/detail/core.h"
#include "storage/folders.h"
#include "storage/messages.h"

namespace molvex::storage {

namespace {

constexpr std::chrono::milliseconds kSharePoll{200};

Error problem(const char* text) { return Error(text, ErrorKind::Invalid); }

// Runs fn on every way out of a scope unless cleared.
struct OnExit {
  // Runs inside a destructor, so it must not throw: that would end the program. Several guards in
  // one scope run in reverse order of declaration.
  std::function<void()> fn;
  ~OnExit() {
    if (fn) fn();
  }
};

json::Value stageOnly(const char* stage) {
  backup::BackupProgress p;
  p.stage = stage;
  return backup::toJSON(p);
}

}  // namespace

// With the root "/home/u/app" and no folder set, the result is "/home/u/app/archive". A relative
// folder gives an empty string, for which checkRunDestination skips its own overlap test.
std::string backupArchiveBoundary(const std::string& profileRoot, const std::string& archiveFolder) {
  if (archiveFolder.empty()) return path::join({profileRoot, "archive"});
  if (path::isAbsolute(archiveFolder)) return path::clean(archiveFolder);
  return {};
}

// The lock is per server, not per share: "\\NAS\photos" and "\\nas\docs" both hash "nas" and get
// the same name. Hashing also keeps characters unfit for a file name out of it; 24 hexadecimal
// digits keep 96 bits.
std::string backupShareLockName(const std::string& shareKey) {
  std::string_view rest = std::string_view(shareKey).substr(shareKey.starts_with("\\\\") ? 2 : 0);
  std::string server(rest.substr(0, rest.find('\\')));
  return "smb-" + sha256Hex(asciiLower(server)).substr(0, 24);
}

// Records the refusal only for a lock that is unsupported; other errors come back untouched. A
// failure to find the profile also returns the first error, and only a failed write of the record
// takes its place.
Error BackupService::recordRefusedLock(const std::string& profileID, const Error& e) {
  if (!e.isKind(ErrorKind::Unsupported)) return e;
  // Read without the lock that cannot be had; a save is atomic all the same.
  auto s = core_.readSettings();
  if (!s) return e;
  auto profile = backupProfileOrError(*s, profileID);
  if (!profile) return e;
  auto module = jobs::backupModuleOrError(profile->ID);
  if (!module) return e;
  auto finished = core_.jobs.finish(*module, jobSettings(*profile), JobState{}, e);
  return finished ? e : finished.error();
}

// The folder is made first because the lock file lives in it. Callers still ask the wrapped error
// for errJobRunning, so wrapping has to keep it recognisable.
Result<filelock::Lock> BackupService::lockBackupProfileJob(const std::string& module) {
  MX_CHECK(fs::makeDirs(jobsFolder(core_.root), 0700));
  auto lock = lockJob(jobLockPath(core_.root, module));
  if (!lock && lock.error().is(errJobRunning)) return fail(lock.error().wrap(msg::kWaitBackupPrefix));
  return lock;
}

Result<void> BackupService::checkRunDestination(const Settings& s, const BackupProfile& profile,
                                                const std::string& folder) {
  std::string root = MX_TRY(core_.folders.resolvedProfileRoot());
  std::string boundary = backupArchiveBoundary(root, s.ArchiveFolder);
  MX_CHECK(core_.folders.validateBackupBoundary(root, boundary, folder));
  if (!boundary.empty()) {
    std::string resolvedBoundary = boundary;
    // If the boundary cannot be resolved, its written form stands in for the second comparison.
    if (auto r = resolveFolder(boundary)) resolvedBoundary = *r;
    std::string written = path::clean(trimSpace(profile.OutputDir));
    // Written path is compared with written path and resolved with resolved, so an overlap is
    // found whether it shows in the names or only behind a link.
    if (overlapFolders(boundary, written) || overlapFolders(resolvedBoundary, folder))
      return fail(msg::kArchiveBackupApart, ErrorKind::Invalid);
  }
  for (const BackupProfile& other : s.BackupProfiles) {
    if (other.ID == profile.ID) continue;
    // Another profile whose folder is empty or cannot be resolved is passed over, so its damaged
    // settings do not stop this run.
    auto otherFolder = backupSettingsFolder(other.OutputDir);
    if (otherFolder && !otherFolder->empty() && overlappingBackupFolders(*otherFolder, folder))
      return fail(msg::kBackupFoldersNest, ErrorKind::Invalid);
  }
  return {};
}

// Checks before creating, so that a refused destination leaves no new folder behind.
Result<void> BackupService::validateBackupRunDestination(const Settings& s, const BackupProfile& profile) {
  std::string folder = MX_TRY(normalizeBackupFolder(profile.OutputDir));
  MX_CHECK(checkRunDestination(s, profile, folder));
  auto st = fs::current().stat(folder);
  if (st) return {};
  // Only a missing folder is created. Any other failure, such as EACCES, ends the run here.
  if (int err = st.error().sysErrno(); err != ENOENT) return fail(Error::fromErrno(folder, err));
  auto made = fs::makeDirs(folder, 0700);
  if (!made) return fail(made.error().wrap(msg::kCreateBackupFolderPrefix));
  // The new folder may now resolve through a link made meanwhile.
  std::string created = MX_TRY(normalizeBackupFolder(profile.OutputDir));
  return checkRunDestination(s, profile, created);
}

// Takes the settings locks itself, so it must run after startBackupProfile has let them go. The
// settings are read anew, and changes to other profiles since the start count.
Result<void> BackupService::validateNetworkBackupRunDestination(const BackupProfile& profile) {
  std::lock_guard lock(core_.locks.mu);
  filelock::Lock settingsLock = MX_TRY(core_.folders.openSettingsLock(true));
  Settings s = MX_TRY(core_.readSettings());
  return validateBackupRunDestination(s, profile);
}

// Each way out is an error. A busy lock is polled until it is free or ctx ends; a free one is
// released at once and the share refused.
Result<Release> BackupService::openBackupNetwork(const Context& ctx, const BackupProfile& profile) {
  auto share = backupNetworkShare(profile.OutputDir);
  if (!share) return fail(problem(msg::kUseMountedShare));
  const std::string name = backupShareLockName(*share);
  while (true) {
    MX_CHECK(ctx.check());
    auto lock = lockBackupProfileJob(name);
    if (lock) {
      lock->release();
      return fail(problem(msg::kUseMountedShare));
    }
    if (!lock.error().is(errJobRunning)) return fail(lock.error());
    if (!ctx.sleepFor(kSharePoll)) return fail(*ctx.err());
  }
}

// On success the job lock passes to the caller inside Started, while the settings locks end with
// this call, so saves are not blocked for the length of the run.
Result<BackupService::Started> BackupService::startBackupProfile(const std::string& profileID,
                                                                 const BackupRequest& request, bool scheduled,
                                                                 const std::string& runID) {
  if (core_.edition == "archive") return fail(errBackupEdition);
  std::lock_guard lock(core_.locks.mu);
  auto settingsLock = core_.folders.openSettingsLock(true);
  if (!settingsLock) return fail(recordRefusedLock(profileID, settingsLock.error()));
  Settings s = MX_TRY(core_.readSettings());
  if (!s.BackupEnabled) return fail(problem(msg::kBackupOff));

  auto found = backupProfileOrError(s, profileID);
  // Tested before the lookup error is returned, so a group run whose profile has been deleted
  // reports a changed target. One expected value is enough to have both compared exactly.
  if (!request.ExpectedServerURL.empty() || !request.ExpectedOutputDir.empty()) {
    if (!found || found->ServerURL != request.ExpectedServerURL || found->OutputDir != request.ExpectedOutputDir)
      return fail(problem(msg::kGroupTargetChanged));
  }
  if (!found) return fail(found.error());
  const BackupProfile profile = std::move(*found);
  std::string module = MX_TRY(jobs::backupModuleOrError(profile.ID));
  const Settings scope = jobSettings(profile);

  // A scheduled run leaves its reason in the job record for the page.
  auto refuse = [&](const Error& e) -> Result<Started> {
    // Takes the job lock itself and so works only before begin below. If the job is already
    // running, the lock error is returned and that run's record stays untouched.
    if (!scheduled) return fail(e);
    filelock::Lock job = MX_TRY(lockBackupProfileJob(module));
    auto finished = core_.jobs.finish(module, scope, JobState{}, e);
    job.release();
    return fail(finished ? e : finished.error());
  };
  if (profile.ServerURL.empty() || profile.OutputDir.empty()) return refuse(problem(msg::kBackupNeedServerFolder));
  if (profile.AccessCode.empty()) return refuse(problem(msg::kBackupNeedSetupKey));
  // Resolved before begin, so an unusable code is refused before the record says that a backup is
  // running.
  auto code = storedBackupAccessCode(profile.ServerURL, profile.AccessCode);
  if (!code) return refuse(code.error());

  JobState running;
  running.status.message = msg::kBackupRunning;
  running.status.backupProgress = stageOnly("starting");
  running.runId = runID;
  // From here on the record says running, so each failure has to close it with finish.
  filelock::Lock job = MX_TRY(core_.jobs.begin(module, scope, running));

  // A share cannot be checked before it is opened; runBackupProfile does that later through
  // validateNetworkBackupRunDestination.
  if (!backupNetworkShare(profile.OutputDir)) {
    auto checked = validateBackupRunDestination(s, profile);
    if (!checked) {
      // The record is closed while the job lock is still held, so it cannot overwrite that of a
      // following run.
      auto finished = core_.jobs.finish(module, scope, JobState{}, checked.error());
      job.release();
      return fail(finished ? checked.error() : finished.error());
    }
  }
  return Started{profile, std::move(module), std::move(*code), std::move(job)};
}

Result<backup::BackupResult> BackupService::runBackupProfile(const Context& ctx, const std::string& profileID,
                                                             const BackupRequest& request, bool scheduled) {
  // The same identifier goes into the running record and to the progress publisher, which ties the
  // two together.
  const std::string runID = randomBase32(16);
  Started started = MX_TRY(startBackupProfile(profileID, request, scheduled, runID));
  const BackupProfile& profile = started.profile;
  const Settings scope = jobSettings(profile);
  // Declared first, so the job lock goes last, after everything below.
  OnExit releaseJob{[&started] { started.jobLock.release(); }};

  // The limit covers the waits for the legacy lock and the share too, not just the copying,
  // because both get a context derived from this one.
  const Context limited = ctx.withTimeout(core_.c.backupRunLimit);
  OnExit endRun{[limited] { limited.cancel(); }};
  // A copy of the run's context may outlive the run (a task still ending):
  // its reporter holds the publisher weakly, and the run's end lets go.
  std::shared_ptr<ProgressPublisher> publisher = core_.jobs.publishProgress(started.module, runID);
  // Valid until stopPublisher resets the pointer at the end of the scope; the uses below all come
  // earlier.
  ProgressPublisher* pub = publisher.get();
  OnExit stopPublisher{[&publisher] {
    publisher->stop();
    publisher.reset();
  }};
  const Context run = backup::withProgress(limited, [weak = std::weak_ptr(publisher)](const backup::BackupProgress& p) {
    if (auto live = weak.lock()) live->publish([p] { return backup::toJSON(p); });
  });

  auto finishEarly = [&](const Error& e) -> Result<backup::BackupResult> {
    // Stopped before finish so that no progress follows the final record. stopPublisher calls stop
    // again, so a second call has to be harmless.
    pub->stop();
    auto finished = core_.jobs.finish(started.module, scope, JobState{}, e);
    return fail(finished ? e : finished.error());
  };

  // An empty action lets the guard below run even when no lock was taken. The guard holds a
  // reference and so sees the release assigned later.
  Release legacyLock = [] {};
  OnExit releaseLegacy{[&legacyLock] { legacyLock(); }};
  if (core_.backupSystem && profile.LegacySyncLock) {
    pub->publish(stageOnly("waitingLock"));
    auto held = waitLegacyBackupLock(run);
    if (!held) return finishEarly(held.error());
    legacyLock = *held;
  }

  Release network = [] {};
  // Declared after the legacy guard, so the share is let go first, then the legacy lock, then the
  // publisher, the context and the job lock.
  OnExit releaseNetwork{[&network] { network(); }};
  if (backupNetworkShare(profile.OutputDir)) {
    pub->publish(stageOnly("network"));
    auto opened = openBackupNetwork(run, profile);
    if (!opened) return finishEarly(opened.error());
    network = *opened;
    // Done only once the share is open, as the folder on it cannot be examined before.
    if (auto checked = validateNetworkBackupRunDestination(profile); !checked) return finishEarly(checked.error());
  }

  backup::RunOutcome outcome =
      core_.c.backupRun(run, profile.ServerURL, started.accessCode, profile.OutputDir,
                        {.fullVerification = request.FullVerification, .forceFreshDump = request.ForceFreshDump});
  const backup::BackupResult& result = outcome.result;
  JobState done;
  // Filled in as a success whatever the outcome; the error of the run goes to finish separately.
  done.status.state = "success";
  done.status.message =
      msg::fill(msg::kBackupSuccess, {std::to_string(result.files), std::to_string(result.downloaded)});
  // Recorded for a failed run as well, since the result carries what was reached before the error.
  if (result.databaseBackup) done.status.databaseBackup = backup::toJSON(*result.databaseBackup);
  if (!outcome.error) {
    // A warning lowers the state only of a run without an error, and its text is added behind the
    // file counts.
    if (std::string warning = result.warning(); !warning.empty()) {
      done.status.state = "warning";
      done.status.message += " " + warning;
    }
  }
  pub->stop();
  auto finished = core_.jobs.finish(started.module, scope, done, outcome.error);
  if (!finished) return fail(finished.error());
  return result;
}

Result<backup::BackupResult> BackupService::RunBackup(const Context& ctx, const BackupRequest& request) {
  // The empty identifier selects the primary profile. Not being scheduled, a run refused for
  // missing settings only returns its reason and leaves the job record alone.
  return runBackupProfile(ctx, "", request, false);
}

Result<backup::BackupResult> BackupService::RunBackupProfile(const Context& ctx, const std::string& profileID,
                                                             const BackupRequest& request) {
  return runBackupProfile(ctx, profileID, request, false);
}

}  // namespace molvex::storage
