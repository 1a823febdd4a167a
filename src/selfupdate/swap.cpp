#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/path.h"
#include "base/text.h"
#include "platform/fs/fs.h"
#include "platform/fs/root.h"
#include "selfupdate/helper.h"
#include "selfupdate/messages.h"
#include "selfupdate/update.h"

extern char** environ;

namespace molvex::selfupdate {

const Error errInstallerMoveOld{msg::kMoveOld, ErrorKind::Busy};

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kResultVariable = "MOLVEX_PELORIN_INSTALL_RESULT";
constexpr size_t kMaxMarker = 128;
constexpr const char* kMarkerTemporarySuffix = ".new";

// One rename beside the bundle.
Result<void> move(const std::string& from, const std::string& to, const fs::RenameOptions& options = {}) {
  return fs::current().rename(from, to, options);
}

// The bundle at from and the one at to trade places in one step, so that
// the installed place never stands empty, not even for a helper killed in
// the middle.
Result<void> exchange(const std::string& from, const std::string& to) { return move(from, to, {.exchange = true}); }

// The process has ended (it is left to be reaped by its handle).
bool ended(pid_t pid) {
  siginfo_t info{};
  int r;
  while ((r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)) != 0 && errno == EINTR) {
  }
  return r == 0 ? info.si_pid == pid : errno == ECHILD;
}

// Waits up to limit for the process to end, looking every tick.
bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (ended(pid)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(100ms, deadline - Clock::now()));
  }
}

// The stage folder no longer stands under its name: only a helper that has
// read the marker moves it.
bool takenByHelper(const fs::Root& root, const std::string& stage) {
  const auto held = fs::current().fstat(root.handle());
  const auto named = fs::current().lstat(stage);
  if (!named) return named.error().sysErrno() == ENOENT;
  return held && (held->device != named->device || held->inode != named->inode);
}

InstallerLaunchOutcome stopped(std::string text) { return {true, fail(std::move(text), ErrorKind::Other)}; }
InstallerLaunchOutcome running(std::string text) { return {false, fail(std::move(text), ErrorKind::Other)}; }

}  // namespace

Result<void> flushInstallerFolders(std::initializer_list<std::string> paths) {
  std::vector<std::string> done;
  for (const std::string& p : paths) {
    std::string folder = path::dir(p);
    if (std::find(done.begin(), done.end(), folder) != done.end()) continue;
    MX_CHECK(fs::current().syncFolder(folder));
    done.push_back(std::move(folder));
  }
  return {};
}

Result<void> writeInstallerMarker(const std::string& stage, std::string_view content) {
  fs::FileSystem& files = fs::current();
  fs::Root root = MX_TRY(fs::Root::open(stage));
  const std::string name(installerMarker);
  const std::string temporary = name + kMarkerTemporarySuffix;
  // The helper takes the marker as soon as its name is there, so it gets
  // its name only once its bytes are on disk.
  if (auto stale = root.remove(temporary); !stale && stale.error().sysErrno() != ENOENT) return fail(stale.error());
  fs::Fd fd = MX_TRY(root.create(temporary, 0600));
  Result<void> written = files.writeAll(fd, content);
  if (written) written = files.sync(fd);
  Result<void> closed = files.close(fd);
  MX_CHECK(joinResults({written, closed}));
  // One confirmation per stage: a marker already there is never replaced.
  if (auto there = root.lstat(name); there || there.error().sysErrno() != ENOENT) {
    (void)root.remove(temporary);
    return there ? fail(Error::fromErrno("Отметка обновления уже есть", EEXIST)) : fail(there.error());
  }
  MX_CHECK(root.rename(temporary, name));
  // Flushed through the folder held open: the helper, once it has read the
  // marker, moves the stage aside, and the path then names nothing.
  if (auto flushed = files.sync(root.handle()); !flushed) {
    if (takenByHelper(root, stage)) return {};
    return fail(flushed.error());
  }
  return {};
}

Result<std::string> readInstallerMarker(const std::string& stage) {
  fs::Root root = MX_TRY(fs::Root::open(stage));
  const std::string name(installerMarker);
  const fs::FileInfo info = MX_TRY(root.lstat(name));
  if (info.type != fs::FileType::Regular || info.size > kMaxMarker) return fail(msg::kBadMarker, ErrorKind::Invalid);
  fs::Fd fd = MX_TRY(root.openRead(name));
  auto content = fs::readAll(fs::current(), fd, kMaxMarker);
  if (!content) return fail(content.error().withText(msg::kBadMarker));
  return content;
}

InstallerLaunchCommand installerLaunchCommand(const InstallerLayout& layout, std::string_view action,
                                              std::string_view token, std::string_view version) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry = *e;
    if (equalFoldASCII(entry.substr(0, entry.find('=')), kResultVariable)) continue;
    env.emplace_back(entry);
  }
  std::string value(kResultVariable);
  value += "=";
  value += action;
  value += ":";
  value += token;
  value += ":";
  value += version;
  value += ":";
  value += std::to_string(::getpid());
  env.push_back(std::move(value));
  return {{layout.executable}, {.workDir = path::dir(layout.executable), .env = std::move(env), .pipes = false}};
}

InstallerLaunchOutcome launchUpdatedApplication(const InstallerLayout& layout, const std::string& stage,
                                                std::string_view token, std::string_view version) {
  const InstallerLaunchCommand command = installerLaunchCommand(layout, "confirm", token, version);
  auto started = spawnProcess(command.argv, command.options);
  if (!started) return stopped(msg::kNewNotStarted);
  SpawnedProcess child = std::move(*started);
  const pid_t pid = child.pid();
  const std::string expected = std::string(token) + ":" + std::string(version);

  const UpdateTimeouts limits = updateTimeouts();
  const auto deadline = Clock::now() + limits.installerLaunch;
  for (;;) {
    if (auto marker = readInstallerMarker(stage); marker && *marker == expected) {
      // Confirmed: the new version runs on by itself.
      child.release();
      return {false, {}};
    }
    if (ended(pid)) {
      (void)child.wait();
      return stopped(msg::kNewEnded);
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(100ms, deadline - Clock::now()));
  }

  if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) {
    child.release();
    return running(msg::kNewNotKilled);
  }
  if (!endsWithin(pid, limits.installerStop)) {
    child.release();
    return running(msg::kNewStuck);
  }
  (void)child.wait();
  return stopped(msg::kNewLate);
}

Result<void> restartPreviousApplication(const InstallerLayout& layout, std::string_view token, std::string_view version,
                                        const Error& reason) {
  const std::string_view action = reason.is(errInstallerMoveOld) ? "rollback-busy" : "rollback";
  const InstallerLaunchCommand command = installerLaunchCommand(layout, action, token, version);
  SpawnedProcess child = MX_TRY(spawnProcess(command.argv, command.options));
  child.release();
  return {};
}

namespace {

// The previous version, back in place, started again with the reason; the
// stage is kept while the move back may still be lost.
InstallerSwapOutcome restartRestored(const std::string& installed, const std::string& backup,
                                     const InstallerRestart& restart, const Error& reason) {
  Result<void> flushed = flushInstallerFolders({installed, backup});
  if (auto started = restart(reason); !started)
    return {flushed.has_value(), fail(started.error().withText(msg::kRestartByHand))};
  if (!flushed) return {false, fail(Error::join({reason, flushed.error()}))};
  return {true, fail(reason)};
}

// The installed version, never moved, started again with the reason.
InstallerSwapOutcome restartUnmoved(const InstallerRestart& restart, const Error& reason) {
  if (auto started = restart(reason); !started) {
    if (reason.is(errInstallerMoveOld)) return {true, fail(Error::join({reason, started.error()}))};
    return {true, fail(started.error().withText(msg::kRestartByHand))};
  }
  return {true, fail(reason)};
}

}  // namespace

InstallerSwapOutcome restoreInstallation(const std::string& installed, const std::string& backup,
                                         const InstallerRestart& restart, const Error& reason) {
  if (auto back = move(backup, installed); !back) return {false, fail(back.error().withText(msg::kRestoreFailed))};
  return restartRestored(installed, backup, restart, reason);
}

namespace {

// The new bundle moved out of the way and the previous one put back: in one
// exchange that leaves the new one under the backup's name, which then
// takes the name of a rejected bundle; without an exchange by two renames.
InstallerSwapOutcome rollBack(bool exchanged, const std::string& installed, const std::string& backup,
                              const std::string& rejected, const InstallerRestart& restart, const Error& reason) {
  if (exchanged) {
    auto back = exchange(backup, installed);
    if (back) {
      // The stage goes with both; a failure here leaves them only misnamed.
      (void)move(backup, rejected);
      return restartRestored(installed, backup, restart, reason);
    }
    if (!back.error().isKind(ErrorKind::Unsupported)) return {false, fail(back.error().withText(msg::kRejectStuck))};
  }
  if (auto out = move(installed, rejected); !out) return {false, fail(out.error().withText(msg::kRejectStuck))};
  return restoreInstallation(installed, backup, restart, reason);
}

}  // namespace

InstallerSwapOutcome replaceInstallation(const std::string& installed, const std::string& candidate,
                                         const std::string& backup, const std::string& rejected,
                                         const InstallerLaunch& launch, const InstallerRestart& restart) {
  if (auto seen = fs::current().lstat(backup); seen || seen.error().sysErrno() != ENOENT)
    return {false, fail(msg::kBackupTaken, ErrorKind::Exists)};
  // Whatever is killed from here on, a later start knows which bundle to
  // put back.
  if (auto noted = writeInstallerPreviousRecord(path::dir(backup), installed, candidate); !noted)
    return restartUnmoved(restart, Error::join({errInstallerMoveOld, noted.error()}));

  // The new bundle takes the backup's name, then trades places with the
  // installed one: the old bundle is then the backup.
  if (auto staged = move(candidate, backup); !staged)
    return restartUnmoved(restart, staged.error().withText(msg::kInstallNew));
  bool exchanged = true;
  if (auto swapped = exchange(installed, backup); !swapped) {
    // Still in place: started again as it is.
    if (!swapped.error().isKind(ErrorKind::Unsupported)) return restartUnmoved(restart, errInstallerMoveOld);
    // A file system without an exchange: two renames, between which a
    // helper that ends leaves the old bundle only in the stage, for the
    // next start to put back.
    exchanged = false;
    if (auto unstaged = move(backup, candidate); !unstaged) return restartUnmoved(restart, errInstallerMoveOld);
    if (auto aside = move(installed, backup); !aside) return restartUnmoved(restart, errInstallerMoveOld);
    if (auto in = move(candidate, installed); !in)
      return restoreInstallation(installed, backup, restart, in.error().withText(msg::kInstallNew));
  }
  // The new version starts only from a swap that survives a power cut.
  if (auto flushed = flushInstallerFolders({installed, backup}); !flushed)
    return rollBack(exchanged, installed, backup, rejected, restart, flushed.error().withText(msg::kInstallNew));

  InstallerLaunchOutcome launched = launch();
  if (launched.result) return {true, {}};
  if (!launched.stopped) return {false, fail(launched.result.error().wrap(msg::kNewStillRuns))};
  return rollBack(exchanged, installed, backup, rejected, restart, launched.result.error());
}

}  // namespace molvex::selfupdate
