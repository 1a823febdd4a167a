// The storage service of the archive and backup editions and of worker
// mode: one App per process, bound to the main window or driven by a worker.
// It keeps the settings file with its secrets in the system keychain and
// answers the settings, status and background calls; the faces built on it
// (archive_service.h, signing.h, backup_service.h) answer the rest.
//
// Thread-safety: every public method may be called from any thread; the
// bound methods run on the shell's worker threads, several at once. The
// locks and their order are in storage/locks.h. Nothing is cached: each
// operation reads "settings.json" afresh, so the window process and its
// workers see each other's saves.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "archivepull/archivepull.h"
#include "backup/run.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "filelock/filelock.h"
#include "platform/keychain/keychain.h"
#include "jobs/jobs.h"
#include "platform/opener/opener.h"
#include "signature/signature.h"
#include "base/release.h"
#include "storage/job_records.h"
#include "storage/settings.h"

namespace molvex::storage {

// "электронный архив доступен в программе Molvex Архив".
extern const Error errArchiveEdition;

// Dialog callbacks of the window process: the chosen path, "" when the user
// cancelled, or the shell's error. Absent in worker mode.
using SaveBundleFn = std::function<Result<std::string>(const Context& ctx, const std::string& suggestedName)>;
struct ArchiveTransferDialogs {
  std::function<Result<std::string>(const Context& ctx, const std::string& suggestedName)> save;
  std::function<Result<std::string>(const Context& ctx)> open;
};

// The archive pull: one run against the server into the store. It reports
// progress through the connection and returns its counts with its error; an
// ended context makes it return the context's error.
using ArchiveRunFn = std::function<archivepull::Outcome(const Context& ctx, const archivepull::Connection& conn,
                                                        const archive::Store& store)>;
// This computer's identity towards an archive server (its address).
using ArchiveDeviceFn = std::function<Result<archivepull::Device>(const std::string& server)>;

// One backup run of a server into a folder with its access code.
using BackupRunFn =
    std::function<backup::RunOutcome(const Context& ctx, std::string_view server, std::string_view accessCode,
                                     std::string_view folder, const backup::RunOptions& options)>;

// The longest archive sync.
inline constexpr std::chrono::seconds kArchiveSyncLimit{4 * 60 * 60};

// What the service talks to besides its files. The defaults are the real
// system peers; tests replace them.
struct Collaborators {
  std::shared_ptr<keychain::Keychain> keychain;  // default: the Secret Service
  std::shared_ptr<opener::Opener> opener;        // default: xdg-open
  const Clock* clock = nullptr;                  // default: the system clock
  // Whether an archive store ever held a revision or a journal event;
  // default: knownRevisions and events of the store.
  std::function<Result<bool>(const archive::Store&)> storeHasHistory;
  // The backup run of a profile; default: backup::RunWithOptions.
  BackupRunFn backupRun;
  // The earlier system-wide backup installation, reached only in system
  // mode; defaults: the jobs package's, which exist only on Windows and
  // answer at once here. Its run lock, waiting or not (busy: kind Busy; no
  // installation: kind NotFound).
  std::function<Result<Release>(bool wait)> legacyBackupLock;
  // What the platform offers system mode, asked with the executable.
  std::function<jobs::BackupEnvironment(std::string_view executable)> backupEnvironment;
  // Where its "config.mv" lies.
  std::function<Result<std::string>()> legacyBackupConfig;
  // Its daily schedule, the switch of that schedule, and whether it copies now.
  std::function<Result<jobs::LegacyBackupSchedule>(const Context&)> legacyBackupSchedule;
  std::function<Result<void>(const Context&, bool enabled)> setLegacyBackupSchedule;
  std::function<Result<bool>(const Context&)> legacyBackupRunning;
  // Makes a local folder usable by the system account.
  std::function<Result<void>(std::string_view folder)> prepareBackupSystemDestination;
  // The storage folder of the user's own edition, whose jobs an import must
  // not collide with; default: the user's configuration folder
  // ($XDG_CONFIG_HOME, else ~/.config) + "MolvexStorage".
  std::function<Result<std::string>()> userStorageRoot;
  // The archive pull; default: archivepull::run.
  ArchiveRunFn archiveRun;
  // This computer's device binding; default: archivepull::archiveDevice on
  // the storage root ("archive-device.json" beside "settings.json").
  ArchiveDeviceFn archiveDevice;
  // The background jobs (launchd agents, or systemd user timers where
  // launchd is missing); default: Agents of jobs::defaultOptions(),
  // owned by the service.
  std::shared_ptr<const jobs::Agents> agents;
  // The running executable; default: molvex::runningExecutable().
  std::function<Result<std::string>()> executable;
  // The account that runs the program; default: the password database entry
  // of the real user id.
  std::function<Result<std::string>()> userName;
  // The signature provider; default: signature::New(), the installed tools.
  std::shared_ptr<signature::Provider> signatures;
  // Remote enhancement of a basic signature by a CryptoServer (address,
  // access code, signature); default: signature::EnhanceRemote.
  std::function<Result<std::string>(const Context&, std::string_view, std::string_view, std::string_view)>
      enhanceRemote;
  // Bounds that tests shorten.
  std::chrono::milliseconds archiveSyncLimit = kArchiveSyncLimit;
  std::chrono::milliseconds backupRunLimit = backup::kRunLimit;
  std::chrono::milliseconds progressInterval = std::chrono::seconds(1);
};

// Whether a module's background job can be used here and is loaded.
struct BackgroundStatus {
  bool supported = false;
  bool enabled = false;
  bool operator==(const BackgroundStatus&) const = default;
};
json::Value toJSON(const BackgroundStatus& b);

// The archive module is on and both the server address and the access code
// are set: what the archive agent and its worker need.
bool archiveBackgroundConfigured(const Settings& s);

namespace detail {
struct Core;
}

// The settings face of the service: the settings themselves, the modules'
// status and their background switch. The other faces (ArchiveService,
// Signing, BackupService) are built on an App and share its state.
class App {
 public:
  App(std::string root, SaveBundleFn saveBundle, ArchiveTransferDialogs transfer, Collaborators collaborators);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const std::string& root() const;
  const std::string& edition() const;
  bool backupSystem() const;

  // Bound methods.
  Result<Settings> GetSettings();
  Result<Settings> SaveSettings(Settings input);
  Result<void> OpenArchiveFolder(const Context& ctx);
  Result<Status> GetStatus(const std::string& module);
  Result<BackgroundStatus> GetBackground(const Context& ctx, const std::string& module);
  Result<BackgroundStatus> SetBackground(const Context& ctx, const std::string& module, bool enabled);

 private:
  // Construction helpers of the entry point.
  friend App& withEdition(App& app, std::string_view edition);
  friend App& withSystemBackup(App& app, bool flag);
  // The state the faces share (storage/detail/core.h).
  friend detail::Core& coreOf(App& app);

  Settings settingsForDisplay(Settings s);
  Result<std::string> archiveFolderToOpen();
  Result<void> saveSecretsAndFile(const Settings& next, const Settings& stored, const Rollback& schedules);

  std::unique_ptr<detail::Core> core_;
};

// The constructors of the entry point and of worker mode.
std::unique_ptr<App> newAppWithArchiveTransfer(std::string root, SaveBundleFn saveBundle,
                                               ArchiveTransferDialogs transfer);
std::unique_ptr<App> newApp(std::string root);
// Any collaborator left empty gets its real default.
std::unique_ptr<App> newAppWithCollaborators(std::string root, Collaborators collaborators);
// "backup", "archive" or "combined"; any other value is a programming error
// that ends the process with "неизвестная редакция приложения Molvex".
App& withEdition(App& app, std::string_view edition);
App& withSystemBackup(App& app, bool flag);

// Normalisation steps of the save, on the record itself.
Result<void> normalizeArchiveConnection(Settings& s);
Result<void> normalizeArchiveSettings(Settings& s, const Settings& stored);
bool archiveConnectionChanged(const Settings& saved, const Settings& stored);
bool validFontSize(int64_t size);

}  // namespace molvex::storage
