// The storage service of the archive and backup editions and of worker
// mode: one App per process, bound to the main window or driven by a worker.
// It keeps the settings file with its secrets in the system keychain, the
// job records of the long runs, and the archive-folder rules.
//
// Thread-safety: every public method may be called from any thread; the
// bound methods run on the shell's worker threads, several at once. Lock
// order: archiveDataMu, backgroundMu, mu, the settings lock file, the job
// lock files, the archive-folder claim lock. Nothing is cached: each
// operation reads "settings.json" afresh, so the window process and its
// workers see each other's saves.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <shared_mutex>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archivepull/archivepull.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "filelock/filelock.h"
#include "platform/keychain/keychain.h"
#include "jobs/jobs.h"
#include "platform/opener/opener.h"
#include "storage/archive_issues.h"
#include "storage/backup_standin.h"
#include "storage/job_records.h"
#include "storage/settings.h"

namespace molvex::storage {

// "электронный архив доступен в программе Molvex Архив".
extern const Error errArchiveEdition;
// "профиль резервного копирования не найден".
extern const Error errBackupProfileNotFound;

// Dialog callbacks of the window process: the chosen path, "" when the user
// cancelled, or the shell's error. Absent in worker mode.
using SaveBundleFn = std::function<Result<std::string>(const Context& ctx, const std::string& suggestedName)>;
struct ArchiveTransferDialogs {
  std::function<Result<std::string>(const Context& ctx, const std::string& suggestedName)> Save;
  std::function<Result<std::string>(const Context& ctx)> Open;
};

// launchd functions for backup agents. STAND-IN until the agents exist:
// unsupported everywhere, as on Linux they stay.
struct BackupScheduleManager {
  std::function<bool()> supported = [] { return false; };
};

// The archive pull: one run against the server into the store. It reports
// progress through the connection and returns its counts with its error; an
// ended context makes it return the context's error.
using ArchiveRunFn = std::function<archivepull::Outcome(const Context& ctx, const archivepull::Connection& conn,
                                                        const archive::Store& store)>;
// This computer's identity towards an archive server (its address).
using ArchiveDeviceFn = std::function<Result<archivepull::Device>(const std::string& server)>;

// The longest archive sync.
inline constexpr std::chrono::seconds kArchiveSyncLimit{4 * 60 * 60};

// What the service talks to besides its files. The defaults are the real
// system peers; tests replace them.
struct Collaborators {
  std::shared_ptr<keychain::Keychain> keychain;  // default: the Secret Service
  std::shared_ptr<opener::Opener> opener;        // default: xdg-open
  const Clock* clock = nullptr;                  // default: the system clock
  // Whether an archive store ever held a revision or a journal event;
  // default: KnownRevisions and Events of the store.
  std::function<Result<bool>(const archive::Store&)> storeHasHistory;
  BackupScheduleManager backupJobs;
  // Lock of runs of the older backup client; STAND-IN: takes nothing.
  std::function<Result<Release>(bool wait)> legacyBackupLock;
  // The archive pull; default: archivepull::Run.
  ArchiveRunFn archiveRun;
  // This computer's device binding; default: archivepull::archiveDevice on
  // the storage root ("archive-device.json" beside "settings.json").
  ArchiveDeviceFn archiveDevice;
  // The launchd agents; default: jobs::defaultAgents().
  std::shared_ptr<const jobs::Agents> agents;
  // The running executable; default: /proc/self/exe.
  std::function<Result<std::string>()> executable;
  // The account that runs the program; default: the password database entry
  // of the real user id.
  std::function<Result<std::string>()> userName;
  // The issue operations of the archive store.
  ArchiveIssues issues;
  // Bounds that tests shorten.
  std::chrono::milliseconds archiveSyncLimit = kArchiveSyncLimit;
  std::chrono::milliseconds progressInterval = std::chrono::seconds(1);
};

// A one-slot wake-up: send() never blocks, a pending wake-up is not doubled.
class WakeChannel {
 public:
  void send();
  // Waits until a wake-up is pending (and takes it), the context ends or
  // the timeout passes; true when woken.
  bool wait(const Context& ctx, std::chrono::steady_clock::duration timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// Whether a module's launchd agent can be used here and is loaded.
struct BackgroundStatus {
  bool supported = false;
  bool enabled = false;
  bool operator==(const BackgroundStatus&) const = default;
};
json::Value toJSON(const BackgroundStatus& b);

// The archive module is on and both the server address and the access code
// are set: what the archive agent and its worker need.
bool archiveBackgroundConfigured(const Settings& s);

class App {
 public:
  App(std::string root, SaveBundleFn saveBundle, ArchiveTransferDialogs transfer, Collaborators collaborators);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const std::string& root() const { return root_; }
  const std::string& edition() const { return edition_; }
  bool backupSystem() const { return backupSystem_; }

  // Bound methods.
  Result<Settings> GetSettings();
  Result<Settings> SaveSettings(Settings input);
  Result<void> OpenArchiveFolder(const Context& ctx);
  Result<Status> GetStatus(const std::string& module);
  Result<BackgroundStatus> GetBackground(const Context& ctx, const std::string& module);
  Result<BackgroundStatus> SetBackground(const Context& ctx, const std::string& module, bool enabled);
  // The pull's result together with its error (the counts stay meaningful
  // when it failed).
  archivepull::Outcome SyncArchive(const Context& ctx);
  Result<std::vector<archive::Entry>> ListArchive();
  Result<std::vector<archive::Event>> ListArchiveEvents();
  Result<IssueResult> ExportArchive(const Context& ctx, const std::string& entryID, const IssueRequest& request);
  Result<IssueResult> ExportArchiveToDirectory(const std::string& entryID, const std::string& folder,
                                               const IssueRequest& request);
  Result<archive::Event> ConfirmArchiveIssue(const std::string& issueID);

  // Internal operations of the service, used by the bound methods of this and
  // later subsystems (pages reach only what registerApp binds).
  // The stored record with defaults and read-time corrections (and its
  // secrets from the keychain); readSettings adds the edition rules. Callers
  // hold mu().
  Result<Settings> readProfile();
  Result<Settings> readSettings();
  void applyEdition(Settings& s) const;
  Settings settingsForDisplay(Settings s);
  Result<std::string> archiveFolderToOpen();
  void wakeArchive();
  WakeChannel& archiveWake() { return archiveWake_; }
  // Set and cleared by the archive sync under mu.
  void setArchiveCancel(std::function<void()> cancel);

  // Archive sync: mu and the settings lock, retried every 200 ms without
  // blocking the process while the context lives; the release unlocks both.
  Result<Release> lockArchiveSyncSettings(const Context& ctx);
  // True when a loaded launchd agent handles the archive schedule.
  bool archiveScheduleEnabled(const Context& ctx);

  // Journal operations. The destination gets the entry and answers a path
  // ("" when the user cancelled).
  using IssueDestination = std::function<Result<std::string>(const archive::Entry&)>;
  Result<Settings> enabledArchiveSettings();
  Result<archive::Store> archiveStore();
  Result<IssueResult> prepareArchiveIssue(const std::string& entryID, const IssueDestination& destination,
                                          const IssueRequest& request);
  std::string localActor();

  // Backup profiles (STAND-INS until the backup side exists).
  Result<BackgroundStatus> GetBackupProfileBackground(const Context& ctx, const std::string& profileID);
  Result<BackgroundStatus> SetBackupProfileBackground(const Context& ctx, const std::string& profileID,
                                                      bool enabled);
  Result<void> runBackupProfile(const Context& ctx, const std::string& profileID, bool scheduled);

  const jobs::Agents& agents() const { return *c_.agents; }
  Result<std::string> executablePath() const { return c_.executable(); }

  // Folder rules.
  Result<filelock::Lock> openSettingsLock(bool wait);
  Result<std::string> defaultArchiveFolder();
  Result<std::string> archiveFolder(const Settings& s);
  Result<archive::Store> archiveFor(const Settings& s);
  Result<std::string> resolvedProfileRoot();
  Result<std::string> profileArchiveID(bool create);
  Result<void> checkArchiveOwner(const std::string& folder, bool required);
  Result<void> claimArchiveFolder(const std::string& folder);
  Result<bool> archiveHasHistory(const std::string& folder);
  Result<Release> prepareArchiveFolderChange(Settings& next, const Settings& previous);
  Result<void> validateDestinations(const std::string& archiveFolder, const Settings& s);
  Result<void> validateBackupSettingsDestinations(const Settings& s);
  // A backup folder lies outside the storage root and apart from the archive folder.
  Result<void> validateBackupBoundary(const std::string& profileRoot, const std::string& archiveFolder,
                                      const std::string& backupFolder);
  Result<void> validateBackupDestinations(const std::string& profileRoot, const std::string& archiveFolder,
                                          const Settings& s);

  // Job records of this storage root.
  Result<Status> jobStatus(const std::string& module, const Settings& s, const Status& fallback);
  Result<filelock::Lock> beginJobWithState(const std::string& module, const Settings& s, JobState state);
  Result<void> finishJobWithState(const std::string& module, const Settings& s, JobState state,
                                  const std::optional<Error>& runError);
  std::unique_ptr<ProgressPublisher> publishArchiveProgress(const std::string& runId);
  // The status of a backup profile ("default", else the first, for an empty
  // id) from the profile list and its job record.
  Result<Status> backupProfileStatus(const Settings& s, const std::string& profileID);

  // Construction helpers of the entry point.
  friend App& WithEdition(App& app, std::string_view edition);
  friend App& WithSystemBackup(App& app, bool flag);

  // Locks later subsystems take in the documented order.
  std::shared_mutex& archiveDataMu() { return archiveDataMu_; }
  std::mutex& backgroundMu() { return backgroundMu_; }
  std::mutex& mu() { return mu_; }
  // At most one signing run at a time: acquire to run, release at its end.
  std::binary_semaphore& signingRun() { return signingRun_; }
  std::mutex& signingPlanMu() { return signingPlanMu_; }

 private:
  Result<Settings> readProfileLocked();
  Result<void> saveSecretsAndFile(const Settings& next, const Settings& stored, const Rollback& schedules);

  const std::string root_;
  std::string keyRoot_;  // the absolute root naming the keychain items
  std::string edition_ = "combined";
  bool backupSystem_ = false;
  SaveBundleFn saveBundle_;
  ArchiveTransferDialogs transfer_;
  Collaborators c_;

  std::shared_mutex archiveDataMu_;  // glibc's rwlock prefers readers: polls never queue behind a transfer
  std::mutex backgroundMu_;
  std::mutex mu_;
  std::function<void()> archiveCancel_;  // guarded by mu_
  WakeChannel archiveWake_;
  std::binary_semaphore signingRun_{1};
  std::mutex signingPlanMu_;
};

// The constructors of the entry point and of worker mode.
std::unique_ptr<App> NewWithArchiveTransfer(std::string root, SaveBundleFn saveBundle, ArchiveTransferDialogs transfer);
std::unique_ptr<App> New(std::string root);
// Any collaborator left empty gets its real default.
std::unique_ptr<App> NewWithCollaborators(std::string root, Collaborators collaborators);
// "backup", "archive" or "combined"; any other value is a programming error
// that ends the process with "неизвестная редакция приложения Molvex".
App& WithEdition(App& app, std::string_view edition);
App& WithSystemBackup(App& app, bool flag);

// Normalisation steps of the save, on the record itself.
Result<void> normalizeArchiveConnection(Settings& s);
Result<void> normalizeArchiveSettings(Settings& s, const Settings& stored);
Result<void> normalizeSignatureSettings(Settings& s);
struct EnhancementTarget {
  std::string address;
  std::string accessCode;
};
Result<EnhancementTarget> enhancementTarget(const Settings& s);
bool archiveConnectionChanged(const Settings& saved, const Settings& stored);
bool validFontSize(int64_t size);

}  // namespace molvex::storage
