/*
 * Builds the storage service and supplies the system peers its caller did not replace. The factory
 * functions pass their arguments to App, which owns one Core; Core fills the empty collaborators
 * before it constructs folders and jobs, since both take values from them. Other code reaches this
 * shared state through coreOf. Edition and system mode are set on the finished App by withEdition
 * and withSystemBackup.
 */
#include "storage/app.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "archivepull/device.h"
#include "base/executable.h"
#include "platform/fs/durable.h"
#include "base/path.h"
#include "base/text.h"
#include "platform/keychain/secret_service.h"
#include "signature/enhance.h"
#include "storage/detail/core.h"
#include "storage/messages.h"

namespace molvex::storage {

const Error errArchiveEdition(msg::kArchiveEdition, ErrorKind::Unsupported);

json::Value toJSON(const BackgroundStatus& b) {
  return json::Object{{"supported", b.supported}, {"enabled", b.enabled}};
}

bool archiveBackgroundConfigured(const Settings& s) {
  return s.ArchiveEnabled && !s.ArchiveServer.empty() && !s.ArchiveAccessCode.empty();
}

namespace {

// Events are read only when no revision is known. A failed read is returned as an error and not as
// "no history", so the caller can tell the two apart.
Result<bool> historyOfStore(const archive::Store& store) {
  auto revisions = MX_TRY(store.knownRevisions());
  if (!revisions.empty()) return true;
  auto events = MX_TRY(store.events());
  return !events.empty();
}

Result<std::string> selfExecutable() {
  auto path = runningExecutable();
  if (!path) return fail(path.error().withText(msg::kNoExecutable));
  return path;
}

Result<std::string> passwdUserName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are checked. The
  // name points into buf and must be copied before it goes.
  if (rc != 0 || !found || !pw.pw_name) return fail(msg::kLocalUser, ErrorKind::NotFound);
  return std::string(pw.pw_name);
}

Result<std::string> userStorageRoot() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored like an unset one. With HOME=/home/u the result is then
  // /home/u/.config/MolvexStorage; without a usable HOME it is NotFound.
  if (xdg && path::isAbsolute(xdg)) return path::join({path::clean(xdg), "MolvexStorage"});
  const char* home = std::getenv("HOME");
  if (home && *home) return path::join({home, ".config", "MolvexStorage"});
  return fail(msg::kNoConfigHome, ErrorKind::NotFound);
}

// Replaces only what is empty, so a caller's own peers stay. archiveDevice is absent here because
// its default needs the root; the Core constructor sets it. The clock is a plain pointer and not
// owned: a caller's clock must outlive the service.
Collaborators withDefaults(Collaborators c) {
  if (!c.keychain) c.keychain = keychain::newSecretServiceKeychain();
  if (!c.opener) c.opener = opener::newXdgOpener();
  if (!c.clock) c.clock = &systemClock();
  if (!c.storeHasHistory) c.storeHasHistory = historyOfStore;
  if (!c.legacyBackupLock) c.legacyBackupLock = jobs::lockLegacyBackupRun;
  if (!c.backupEnvironment) c.backupEnvironment = jobs::backupEnvironment;
  if (!c.legacyBackupConfig) c.legacyBackupConfig = jobs::legacyBackupConfigPath;
  if (!c.legacyBackupSchedule) c.legacyBackupSchedule = jobs::legacyBackupScheduleState;
  if (!c.setLegacyBackupSchedule) c.setLegacyBackupSchedule = jobs::setLegacyBackupSchedule;
  if (!c.legacyBackupRunning) c.legacyBackupRunning = jobs::legacyBackupRunning;
  if (!c.prepareBackupSystemDestination) c.prepareBackupSystemDestination = jobs::prepareBackupSystemDestination;
  if (!c.userStorageRoot) c.userStorageRoot = userStorageRoot;
  if (!c.archiveRun) c.archiveRun = archivepull::run;
  if (!c.backupRun) c.backupRun = backup::RunWithOptions;
  // The service's own: their background loads end with it.
  if (!c.agents) c.agents = std::make_shared<const jobs::Agents>(jobs::defaultOptions());
  if (!c.executable) c.executable = selfExecutable;
  if (!c.userName) c.userName = passwdUserName;
  if (!c.signatures) c.signatures = signature::New();
  if (!c.enhanceRemote) c.enhanceRemote = signature::EnhanceRemote;
  return c;
}

}  // namespace

namespace detail {

// Members are initialised in the order Core declares them, not in the order of this list: root and
// c must be declared before folders and jobs, which read them.
Core::Core(std::string rootFolder, SaveBundleFn saveBundleFn, ArchiveTransferDialogs transferDialogs,
           Collaborators collaborators)
    : root(std::move(rootFolder)),
      saveBundle(std::move(saveBundleFn)),
      transfer(std::move(transferDialogs)),
      c(withDefaults(std::move(collaborators))),
      folders(root, c.storeHasHistory),
      jobs(root, *c.clock, c.progressInterval) {
  // The lambda holds its own copy of the root, so it stays valid apart from this Core.
  if (!c.archiveDevice)
    c.archiveDevice = [r = root](const std::string& server) { return archivepull::archiveDevice(r, server); };
  // A failure to make the path absolute does not stop construction; the cleaned root is used
  // instead.
  auto abs = path::absolute(root);
  keyRoot = abs ? *abs : path::clean(root);
}

}  // namespace detail

// The reference is valid only as long as the App, which owns the Core.
detail::Core& coreOf(App& app) { return *app.core_; }

App::App(std::string root, SaveBundleFn saveBundle, ArchiveTransferDialogs transfer, Collaborators collaborators)
    : core_(std::make_unique<detail::Core>(std::move(root), std::move(saveBundle), std::move(transfer),
                                           std::move(collaborators))) {}

// Defined here because destroying the unique_ptr needs the complete Core, which app.h only
// declares.
App::~App() = default;

const std::string& App::root() const { return core_->root; }
const std::string& App::edition() const { return core_->edition; }
bool App::backupSystem() const { return core_->backupSystem; }

std::unique_ptr<App> newAppWithArchiveTransfer(std::string root, SaveBundleFn saveBundle,
                                               ArchiveTransferDialogs transfer) {
  return std::make_unique<App>(std::move(root), std::move(saveBundle), std::move(transfer), Collaborators{});
}

std::unique_ptr<App> newApp(std::string root) { return newAppWithCollaborators(std::move(root), Collaborators{}); }

std::unique_ptr<App> newAppWithCollaborators(std::string root, Collaborators collaborators) {
  // The dialog callbacks stay empty; calling an empty std::function throws, so users must test
  // them first.
  return std::make_unique<App>(std::move(root), nullptr, ArchiveTransferDialogs{}, std::move(collaborators));
}

App& withEdition(App& app, std::string_view edition) {
  if (edition != "backup" && edition != "archive" && edition != "combined") {
    std::fprintf(stderr, "%s\n", msg::kUnknownEdition);
    std::abort();
  }
  app.core_->edition = std::string(edition);
  return app;
}

// Like withEdition, writes the shared state without a lock: call it before other threads use the
// App.
App& withSystemBackup(App& app, bool flag) {
  app.core_->backupSystem = flag;
  return app;
}

}  // namespace molvex::storage
