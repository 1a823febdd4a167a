#include "storage/app.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "archivepull/device.h"
#include "platform/fs/durable.h"
#include "base/path.h"
#include "base/text.h"
#include "platform/keychain/secret_service.h"
#include "storage/messages.h"

namespace molvex::storage {

const Error errArchiveEdition(msg::kArchiveEdition, ErrorKind::Unsupported);

json::Value toJSON(const BackgroundStatus& b) {
  return json::Object{{"supported", b.supported}, {"enabled", b.enabled}};
}

bool archiveBackgroundConfigured(const Settings& s) {
  return s.ArchiveEnabled && !s.ArchiveServer.empty() && !s.ArchiveAccessCode.empty();
}

void WakeChannel::send() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

bool WakeChannel::wait(const Context& ctx, std::chrono::steady_clock::duration timeout) {
  auto sub = ctx.onDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return pending_ || ctx.done(); });
  bool woken = pending_;
  pending_ = false;
  return woken;
}

namespace {

Result<bool> historyOfStore(const archive::Store& store) {
  auto revisions = MX_TRY(store.KnownRevisions());
  if (!revisions.empty()) return true;
  auto events = MX_TRY(store.Events());
  return !events.empty();
}

Result<std::string> selfExecutable() {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return fail(msg::kNoExecutable, ErrorKind::NotFound);
  return std::string(buf.data(), static_cast<size_t>(n));
}

Result<std::string> passwdUserName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || !found || !pw.pw_name) return fail(msg::kLocalUser, ErrorKind::NotFound);
  return std::string(pw.pw_name);
}

Collaborators withDefaults(Collaborators c) {
  if (!c.keychain) c.keychain = keychain::newSecretServiceKeychain();
  if (!c.opener) c.opener = opener::newXdgOpener();
  if (!c.clock) c.clock = &systemClock();
  if (!c.storeHasHistory) c.storeHasHistory = historyOfStore;
  if (!c.backupJobs.supported) c.backupJobs.supported = [] { return false; };
  if (!c.legacyBackupLock) c.legacyBackupLock = [](bool) -> Result<Release> { return Release([] {}); };
  if (!c.archiveRun) c.archiveRun = archivepull::Run;
  if (!c.agents) c.agents = std::shared_ptr<const jobs::Agents>(&jobs::defaultAgents(), [](const jobs::Agents*) {});
  if (!c.executable) c.executable = selfExecutable;
  if (!c.userName) c.userName = passwdUserName;
  ArchiveIssues standin = standinArchiveIssues();
  if (!c.issues.normalize) c.issues.normalize = standin.normalize;
  if (!c.issues.prepare) c.issues.prepare = standin.prepare;
  if (!c.issues.close) c.issues.close = standin.close;
  return c;
}

}  // namespace

App::App(std::string root, SaveBundleFn saveBundle, ArchiveTransferDialogs transfer, Collaborators collaborators)
    : root_(std::move(root)),
      saveBundle_(std::move(saveBundle)),
      transfer_(std::move(transfer)),
      c_(withDefaults(std::move(collaborators))) {
  if (!c_.archiveDevice)
    c_.archiveDevice = [root = root_](const std::string& server) { return archivepull::archiveDevice(root, server); };
  auto abs = path::absolute(root_);
  keyRoot_ = abs ? *abs : path::clean(root_);
}

std::unique_ptr<App> NewWithArchiveTransfer(std::string root, SaveBundleFn saveBundle, ArchiveTransferDialogs transfer) {
  return std::make_unique<App>(std::move(root), std::move(saveBundle), std::move(transfer), Collaborators{});
}

std::unique_ptr<App> New(std::string root) { return NewWithCollaborators(std::move(root), Collaborators{}); }

std::unique_ptr<App> NewWithCollaborators(std::string root, Collaborators collaborators) {
  return std::make_unique<App>(std::move(root), nullptr, ArchiveTransferDialogs{}, std::move(collaborators));
}

App& WithEdition(App& app, std::string_view edition) {
  if (edition != "backup" && edition != "archive" && edition != "combined") {
    std::fprintf(stderr, "%s\n", msg::kUnknownEdition);
    std::abort();
  }
  app.edition_ = std::string(edition);
  return app;
}

App& WithSystemBackup(App& app, bool flag) {
  app.backupSystem_ = flag;
  return app;
}

void App::wakeArchive() { archiveWake_.send(); }

void App::setArchiveCancel(std::function<void()> cancel) { archiveCancel_ = std::move(cancel); }

Result<Status> App::jobStatus(const std::string& module, const Settings& s, const Status& fallback) {
  return storage::jobStatus(root_, module, s, fallback);
}

Result<filelock::Lock> App::beginJobWithState(const std::string& module, const Settings& s, JobState state) {
  return storage::beginJobWithState(root_, module, s, std::move(state), *c_.clock);
}

Result<void> App::finishJobWithState(const std::string& module, const Settings& s, JobState state,
                                     const std::optional<Error>& runError) {
  return storage::finishJobWithState(root_, module, s, std::move(state), runError, *c_.clock);
}

std::unique_ptr<ProgressPublisher> App::publishArchiveProgress(const std::string& runId) {
  return std::make_unique<ProgressPublisher>(jobProgressPath(root_, "archive", runId), c_.progressInterval);
}

}  // namespace molvex::storage
