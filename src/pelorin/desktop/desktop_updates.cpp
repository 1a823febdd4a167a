/*
 * Checks a release feed, offers what it finds, and on the user's consent downloads the package,
 * reserves the bridge, launches the installer and quits the program. The page follows this through
 * a phase and a message kept under the updater's own mutex, and the first state request is what
 * sets the automatic checks going. Long work runs on detached but counted threads, with the mutex
 * taken only for short state changes. Stopping cancels their shared context and waits for the
 * count to reach zero; it has to happen before Desktop goes away, because the updater holds a
 * plain reference to it.
 */
#include "pelorin/desktop/desktop_updates.h"

#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "pelorin/desktop/leftovers.h"
#include "pelorin/desktop/messages.h"
#include "pelorin/session/data_files.h"
#include "platform/fs/fs.h"
#include "platform/fs/stage.h"
#include "selfupdate/installer.h"

namespace molvex::pelorin {
namespace {

#ifdef MOLVEX_TEST_BUILD
std::mutex timesMu;
std::optional<UpdateTimes> timesForTest;
#endif

// In these phases a new check does nothing. The others, such as "available", "current", "error"
// and "failed", allow one.
bool busyPhase(const std::string& phase) {
  return phase == "checking" || phase == "downloading" || phase == "waiting" || phase == "installing" ||
         phase == "restarting";
}

// "updates.json": {"check": boolean}; a missing file, a missing key and null
// mean true, other keys are ignored.
Result<bool> readUpdatesFile(const std::string& path) {
  auto v = MX_TRY(syncDesktopRead(path, kUpdatesFileBytes));
  if (!v) return true;
  if (!v->isObject()) return fail("updates.json: ожидался объект", ErrorKind::Corrupt);
  const json::Value* check = v->find("check");
  if (check == nullptr || check->isNull()) return true;
  // A value such as 1 or "true" is an error, not a yes; the constructor then switches automatic
  // checks off.
  if (!check->isBool()) return fail("updates.json: поле check имеет неверный тип", ErrorKind::Corrupt);
  return check->asBool();
}

}  // namespace

UpdateTimes updateTimes() {
#ifdef MOLVEX_TEST_BUILD
  std::lock_guard lock(timesMu);
  if (timesForTest) return *timesForTest;
#endif
  return {};
}

#ifdef MOLVEX_TEST_BUILD
void setUpdateTimesForTest(UpdateTimes t) {
  std::lock_guard lock(timesMu);
  timesForTest = t;
}
#endif

json::Object UpdateState::toJSON() const {
  return json::Object{{"systemPackage", false}, {"check", check},     {"phase", phase},
                      {"message", message},     {"version", version}, {"notes", notes}};
}

// Must be owned by a shared_ptr, since spawnLocked calls shared_from_this to keep the object alive
// for its threads. All state that changes after construction is guarded by mu_.
class desktopUpdates : public std::enable_shared_from_this<desktopUpdates> {
 public:
  desktopUpdates(Desktop& desktop, std::string version, UpdateOperations ops)
      : desktop_(desktop),
        version_(std::move(version)),
        ops_(std::move(ops)),
        ctx_(Context::background().withCancel()) {
    auto check = readUpdatesFile(path::join({desktop_.root(), "updates.json"}));
    // An unreadable choice counts as off, so nothing goes to the network unasked. A check by hand
    // still works, as "error" is not a busy phase.
    if (!check) {
      state_.check = false;
      status("error", msg::kUpdatesUnreadable);
    } else {
      state_.check = *check;
    }
    // Comes last on purpose: without a version, key or feed the updater stays disabled for good,
    // and this status replaces an earlier read error.
    if (version_.empty() || ops_.key.empty() || ops_.feed.empty()) {
      disabled_ = true;
      status("disabled", msg::kUpdatesBuildDisabled);
    }
  }

  // The first request answers the state it left, a check it started
  // included, however soon that check ends.
  json::Value get() {
    std::optional<json::Value> first;
    // Simultaneous first callers wait here until firstRequest is done. Only the one that ran it
    // has a value in first; the others read the current state below.
    std::call_once(once_, [&] { first = firstRequest(); });
    if (first) return std::move(*first);
    std::lock_guard lock(mu_);
    return state_.toJSON();
  }

  Result<json::Value> set(bool enabled) {
    std::lock_guard lock(mu_);
    // Saved before it is applied, so a failed write leaves the running choice unchanged.
    auto written = syncDesktopWrite(path::join({desktop_.root(), "updates.json"}), json::Object{{"check", enabled}});
    if (!written) return fail(written.error().withText(msg::kUpdatesNotSaved));
    const bool was = state_.check;
    state_.check = enabled;
    // Only the change from off to on starts a check. Switching off does not interrupt one that is
    // running.
    if (!was && enabled) checkLocked();
    return state_.toJSON();
  }

  json::Value checkNow() {
    std::lock_guard lock(mu_);
    // Works with automatic checks switched off too. If a task is already busy nothing is started,
    // and its state is returned.
    checkLocked();
    return state_.toJSON();
  }

  Result<json::Value> install(const std::string& version) {
    std::lock_guard lock(mu_);
    // Requiring the phase "available" also prevents a second install: the first call moves on to
    // "downloading" before the lock is released.
    if (stopped_ || state_.phase != "available" || !offer_ || version.empty() || version != offer_->Version)
      return fail(msg::kUpdatesReconfirm, ErrorKind::Invalid);
    status("downloading", msg::kUpdatesDownloading);
    // The lambda holds its own pointer to the release, so it stays valid whatever happens to
    // offer_.
    spawnLocked([this, release = offer_] {
      auto done = installTask(*release);
      if (done) return;
      std::lock_guard lock(mu_);
      // A failed install withdraws the offer, so the user has to check again before another
      // attempt.
      offer_.reset();
      state_.version.clear();
      state_.notes.clear();
      status("failed", done.error().text());
    });
    return state_.toJSON();
  }

  // The wait releases mu_, which the tasks need in order to finish. Never call this from a counted
  // task: it would wait for itself.
  void stop() {
    std::unique_lock lock(mu_);
    stopped_ = true;
    ctx_.cancel();
    idle_.wait(lock, [this] { return tasks_ == 0; });
  }

 private:
  // mu_ held
  void status(std::string phase, std::string message) {
    state_.phase = std::move(phase);
    state_.message = std::move(message);
  }

  // mu_ held. A task counted until it ends; none once stopped.
  void spawnLocked(std::function<void()> task) {
    if (stopped_) return;
    ++tasks_;
    // The copy of self keeps the object alive until the thread is through. The count falls only
    // after the task returns, and under mu_, so stop cannot miss the last one.
    std::thread([self = shared_from_this(), task = std::move(task)] {
      task();
      std::lock_guard lock(self->mu_);
      if (--self->tasks_ == 0) self->idle_.notify_all();
    }).detach();
  }

  json::Value firstRequest() {
    // Runs before mu_ is taken, so a slow confirmation does not block stop. Where no confirm
    // operation is given, the launch counts as confirmed.
    auto confirmed = ops_.confirm ? ops_.confirm(version_) : Result<void>{};
    if (confirmed) desktop_.launchConfirmed();
    std::lock_guard lock(mu_);
    if (stopped_ || disabled_) return state_.toJSON();
    // After a failed confirmation the immediate check is skipped so that its message stays
    // visible, but the daily task still starts.
    if (!confirmed)
      status("failed", confirmed.error().text());
    else if (state_.check)
      checkLocked();
    spawnLocked([this] { daily(); });
    return state_.toJSON();
  }

  // The sleep returns false once ctx_ is cancelled, which ends the task and lets stop finish. The
  // switch is read at each wake-up, so turning checks off and on needs no new thread.
  void daily() {
    const auto every = updateTimes().daily;
    while (ctx_.sleepFor(every)) {
      std::lock_guard lock(mu_);
      if (state_.check) checkLocked();
    }
  }

  // mu_ held
  void checkLocked() {
    // Past this line the earlier offer is dropped, so a daily check withdraws an "available"
    // version until its result is in.
    if (stopped_ || disabled_ || busyPhase(state_.phase)) return;
    offer_.reset();
    state_.version.clear();
    state_.notes.clear();
    status("checking", msg::kUpdatesChecking);
    spawnLocked([this] { runCheck(); });
  }

  void runCheck() {
    const Context ctx = ctx_.withTimeout(updateTimes().check);
    // Wrapped in a lambda so that a failure to create the client lands in found and becomes a
    // status; runCheck itself returns nothing.
    auto found = [&]() -> Result<selfupdate::ReleasePtr> {
      HTTPClient client = MX_TRY(desktop_.updateClient());
      auto r = ops_.check(ctx, client, version_);
      client->closeIdle();
      return r;
    }();
    std::lock_guard lock(mu_);
    // There are three outcomes: an error, a release, or a null pointer, which means the running
    // version is current.
    if (!found) {
      status("error", found.error().text());
    } else if (*found) {
      offer_ = *found;
      state_.version = offer_->Version;
      state_.notes = offer_->Notes;
      status("available", msg::kUpdatesAvailable);
    } else {
      status("current", msg::kUpdatesCurrent);
    }
  }

  // For tasks that do not hold mu_. Code already holding it must use status, because locking this
  // mutex twice deadlocks.
  void setStatus(std::string phase, std::string message) {
    std::lock_guard lock(mu_);
    status(std::move(phase), std::move(message));
  }

  Result<void> installTask(const selfupdate::Release& release) {
    HTTPClient client = MX_TRY(desktop_.updateClient());
    auto made = fs::Stage::create(fs::tempFolder(), fs::scratchFolder(kUpdateStageName));
    if (!made) return fail(msg::kUpdatesTempFolder, ErrorKind::IO);
    Result<void> installed = install(release, client, made->path());
    // The folder is removed whether or not the install succeeded. Trouble in doing so is only
    // logged and does not replace the install's own result.
    if (auto r = made->remove(); !r) logProblem("временная папка обновления", r.error());
    return installed;
  }

  // The steps of installTask in its temporary folder.
  Result<void> install(const selfupdate::Release& release, const HTTPClient& client, const std::string& folder) {
    std::string package;
    {
      // The time limit covers the download alone; the wait for the bridge below has none.
      const Context ctx = ctx_.withTimeout(updateTimes().download);
      auto downloaded = ops_.download(ctx, release, client, folder);
      client->closeIdle();
      if (!downloaded) return fail(downloaded.error());
      package = std::move(*downloaded);
    }
    setStatus("waiting", msg::kUpdatesWaiting);

    BridgeControl& bridge = desktop_.bridge();
    // Asks again at intervals for as long as the bridge refuses. Only a stop ends the wait early,
    // and check then returns the cancellation as the error.
    while (!bridge.reserveRestart())
      if (!ctx_.sleepFor(updateTimes().reserveRetry)) return ctx_.check();
    // From here every way out but a launched helper gives the bridge back,
    // a stop included: a bridge left reserved refuses every job.
    struct Reservation {
      BridgeControl& bridge;
      bool keep = false;
      ~Reservation() {
        if (!keep) bridge.releaseRestart();
      }
    } reservation{bridge};
    setStatus("installing", msg::kUpdatesInstalling);

    // A stop may have come while the bridge was being reserved; the installer must not start after
    // it.
    MX_CHECK(ctx_.check());
    MX_CHECK(ops_.launch(package, release.Version, release.SHA256()));
    // Set only after a successful launch, so each earlier return lets the destructor give the
    // bridge back.
    reservation.keep = true;
    setStatus("restarting", msg::kUpdatesRestarting);
    // Not a counted task: the quit closes the service, which stops this
    // updater and would wait for it.
    if (ops_.quit) std::thread(ops_.quit).detach();
    return {};
  }

  Desktop& desktop_;
  const std::string version_;
  const UpdateOperations ops_;
  // Parent of the check and download timeouts and of the sleeps, so a single cancel reaches them
  // all.
  const Context ctx_;
  std::once_flag once_;

  std::mutex mu_;
  std::condition_variable idle_;
  int tasks_ = 0;
  bool stopped_ = false;
  bool disabled_ = false;
  UpdateState state_;
  // Set by a successful check and kept during the install; a new check or a failed install clears
  // it.
  selfupdate::ReleasePtr offer_;
};

// ---------------------------------------------------------------- creation

UpdateOperations updateOperations(std::function<void()> quit) {
  UpdateOperations ops;
  ops.feed = std::string(selfupdate::updateFeed());
  ops.key = std::string(selfupdate::updateKey());
  // The feed and key are copied into the lambda, so it does not depend on ops, which is moved away
  // afterwards.
  ops.check = [feed = ops.feed, key = ops.key](const Context& ctx, HTTPClient client, std::string_view current) {
    return selfupdate::Check(ctx, std::move(client), feed, key, current);
  };
  ops.download = [](const Context& ctx, const selfupdate::Release& release, HTTPClient client,
                    const std::string& folder) { return release.Download(ctx, std::move(client), folder); };
  ops.launch = [](const std::string& package, std::string_view version, const std::array<uint8_t, 32>& sha256) {
    return selfupdate::LaunchInstaller(package, version, sha256);
  };
  ops.confirm = [](std::string_view version) { return selfupdate::ConfirmLaunch(version); };
  ops.quit = std::move(quit);
  return ops;
}

void startDesktopUpdates(Desktop& desktop, std::string version, UpdateOperations ops) {
  // A second start is ignored and the first updater stays.
  if (desktop.updates_) return;
  // A key made only of white space becomes empty and thus disables the updater.
  ops.key = std::string(trimSpace(ops.key));
  desktop.updates_ = std::make_shared<desktopUpdates>(desktop, std::move(version), std::move(ops));
}

void StartUpdates(Desktop& desktop, std::string version, std::function<void()> quit) {
  startDesktopUpdates(desktop, std::move(version), updateOperations(std::move(quit)));
}

// ---------------------------------------------------------------- the service's side

void Desktop::stopUpdates() {
  // The updater is kept after the stop, so the page can still read its last state, while new tasks
  // are no longer started.
  if (updates_) updates_->stop();
}

// Copies the settings under mu_ and builds the client after releasing it. It refuses while
// confirmBeforeListening_ or proxyBlocked_ is set, so neither a check nor a download starts in
// those states.
Result<HTTPClient> Desktop::updateClient() {
  BridgeConfig config;
  {
    std::lock_guard lock(mu_);
    if (confirmBeforeListening_) return fail(msg::kDesktopAwaitUpdate, ErrorKind::Busy);
    if (proxyBlocked_) return fail(msg::kUpdatesProxyBlocked, ErrorKind::Invalid);
    config = bridge_->httpSettings();
  }
  return newBridgeClient(config);
}

// Without an updater this still answers, with a "disabled" state the page can draw, whereas the
// three calls that change something fail as Unsupported.
json::Value Desktop::GetUpdates() {
  if (!updates_) {
    UpdateState none;
    none.check = false;
    none.phase = "disabled";
    none.message = msg::kUpdatesNoUpdater;
    return none.toJSON();
  }
  return updates_->get();
}

Result<json::Value> Desktop::SetUpdates(bool enabled) {
  if (!updates_) return fail(msg::kUpdatesNoCheck, ErrorKind::Unsupported);
  return updates_->set(enabled);
}

Result<json::Value> Desktop::CheckUpdates() {
  if (!updates_) return fail(msg::kUpdatesNoCheck, ErrorKind::Unsupported);
  return updates_->checkNow();
}

Result<json::Value> Desktop::InstallUpdate(const std::string& version) {
  if (!updates_) return fail(msg::kUpdatesNoInstall, ErrorKind::Unsupported);
  return updates_->install(version);
}

}  // namespace molvex::pelorin
