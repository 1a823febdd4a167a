// The update helper: the same executable started from its copy in a stage
// with "--molvex-install-update". It checks the job, its own place and the
// installation, takes the update lock, re-hashes and unpacks the package
// into a candidate bundle and checks it, and only then accepts, so every
// refusal reaches the application while it still runs. After the
// application has exited it swaps the bundles by rename beside them,
// starts the new version and waits for it to confirm; a new version that
// does not is stopped and the previous one put back and started again.
//
// The functions block their caller and share no state; the helper runs
// them on its one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "platform/fs/layer.h"
#include "selfupdate/installer.h"

namespace molvex::selfupdate {

inline constexpr size_t maxInstallerBundleFiles = 4'096;
inline constexpr uint64_t maxInstallerBundleSize = 1'073'741'824;

// The stage's entries the helper makes, and the lock beside the bundle.
inline constexpr std::string_view installerCandidate = "candidate.app";
inline constexpr std::string_view installerPrevious = "previous";
inline constexpr std::string_view installerRejected = "rejected";
inline constexpr std::string_view installerMarker = "confirmed";
inline constexpr std::string_view installerLockName = ".molvex-pelorin-update.lock";

// Not handled (nothing) unless args[0] is "--molvex-install-update"; a
// program start that is not the helper's first puts back a bundle an
// interrupted installation left only in a stage beside it. With that
// argument alone: the helper's run on standard input and output; with
// more, "Некорректный запуск помощника обновления" (nothing read).
std::optional<Result<void>> HandleInstaller(const std::vector<std::string>& args);
std::optional<Result<void>> handlePortableInstaller(const std::vector<std::string>& args);

// The whole helper on the given descriptors (the job is read from input,
// the one reply written to output).
Result<void> runInstallerHelper(int input, int output);

// A watch on the exit of the application that started the helper: a
// process descriptor, close-on-exec, closed with the watch.
class InstallerParent {
 public:
  InstallerParent() = default;
  InstallerParent(InstallerParent&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  InstallerParent& operator=(InstallerParent&& o) noexcept;
  InstallerParent(const InstallerParent&) = delete;
  InstallerParent& operator=(const InstallerParent&) = delete;
  ~InstallerParent() { close(); }

  // Until the process has ended, at most limit; then "Истекло время
  // ожидания завершения установленной версии".
  Result<void> wait(std::chrono::milliseconds limit);
  void close();

 private:
  friend Result<InstallerParent> watchInstallerParent(pid_t pid);
  explicit InstallerParent(int fd) : fd_(fd) {}
  int fd_ = -1;
};
// The watch of pid, which must still be this process's parent once the
// watch is open; else "Не удалось открыть задачу ожидания прежней версии".
Result<InstallerParent> watchInstallerParent(pid_t pid);

// The update lock beside the bundle, held while the value lives. Something
// other than a regular file at the path (a link, a folder, a pipe) gives
// "Путь блокировки обновления занят"; a held lock or any other failure
// "Не удалось получить исключительный доступ для обновления".
Result<fs::Fd> lockInstallation(const std::string& folder);

// The stage's "download", re-hashed through the safe open: its size and
// the still open file, which is the one unpacked.
struct VerifiedPackage {
  fs::Fd file;
  uint64_t size = 0;
};
Result<VerifiedPackage> verifiedInstallerPackage(const std::string& stage, const std::array<uint8_t, 32>& digest);
// The ZIP in file (its first size bytes) into the new folder destination:
// one "Molvex Pelorin.app/" inside, regular files and folders only, no
// repeated path (by NFC and lower case), at most maxInstallerBundleFiles
// entries and maxInstallerBundleSize declared bytes, "__MACOSX" skipped.
// Folders and the main executable get 0755, other files 0644.
Result<void> unpackInstallerBundle(int file, uint64_t size, const std::string& destination);
// Hash, unpack into "candidate.app", and the candidate's identity with the
// job's version, executable format and code signature.
Result<void> prepareInstallerPackage(const std::string& stage, const InstallerJob& job);

// "Не удалось переместить прежнюю версию в резервную копию".
extern const Error errInstallerMoveOld;

// What a launch of the new version came to: stopped means that the new
// version is not running.
struct InstallerLaunchOutcome {
  bool stopped = true;
  Result<void> result;
};
// Whether the stage may go, and the installation's result.
struct InstallerSwapOutcome {
  bool removeStage = true;
  Result<void> result;
};
using InstallerLaunch = std::function<InstallerLaunchOutcome()>;
using InstallerRestart = std::function<Result<void>(const Error& reason)>;

// The candidate moved to backup and exchanged there with the bundle at
// installed in one step, so that the installed place always holds a whole
// bundle; then the launch runs. On failure the previous bundle is
// exchanged back, the new one named rejected, and the previous one
// restarted. Where the file system has no exchange, two renames take its
// place (a helper ended between them leaves the previous bundle only in
// the stage, for recoverInstallation). The folders are flushed after the
// swap and after the move back, before either version is started, so that
// a power cut leaves the one started.
InstallerSwapOutcome replaceInstallation(const std::string& installed, const std::string& candidate,
                                         const std::string& backup, const std::string& rejected,
                                         const InstallerLaunch& launch, const InstallerRestart& restart);
// The backup moved back to the empty installed place by one rename, and
// the previous version restarted.
InstallerSwapOutcome restoreInstallation(const std::string& installed, const std::string& backup,
                                         const InstallerRestart& restart, const Error& reason);

// Flushes the folders holding the paths, each once, in order; stops at the
// first failure.
Result<void> flushInstallerFolders(std::initializer_list<std::string> paths);

// A bundle that an installation ended between two renames left only in a
// stage beside folder/target (its "previous") is put back in the empty
// place, checked to be a bundle of this program and flushed there. The
// caller holds the update lock. True when a bundle was put back.
Result<bool> putBackInstallation(const std::string& folder, std::string_view target);
// The same under the update lock, which it takes and lets go; nothing is
// done while another process (a helper at work) holds it.
Result<bool> recoverInstallation(const std::string& folder, std::string_view target);
// At a launch of an installed copy: the running bundle's own place and
// the usual bundle name beside it. Failures are of no use to anyone there
// and are dropped.
void recoverInstallationsBesideRunning();

// The installed executable run directly, without arguments, in its folder,
// with streams to /dev/null and the environment of the helper in which
// MOLVEX_PELORIN_INSTALL_RESULT (in any letter case) is replaced by
// "action:token:version:helper pid".
struct InstallerLaunchCommand {
  std::vector<std::string> argv;
  SpawnOptions options;
};
InstallerLaunchCommand installerLaunchCommand(const InstallerLayout& layout, std::string_view action,
                                              std::string_view token, std::string_view version);
// The new version started with "confirm"; waits for its marker in stage.
InstallerLaunchOutcome launchUpdatedApplication(const InstallerLayout& layout, const std::string& stage,
                                                std::string_view token, std::string_view version);
// The previous version started and let go, with "rollback-busy" for
// errInstallerMoveOld and "rollback" otherwise.
Result<void> restartPreviousApplication(const InstallerLayout& layout, std::string_view token, std::string_view version,
                                        const Error& reason);

// The stage's "confirmed": "token:version", created exclusively (0600)
// through a root confined to the stage; read only as a regular file of at
// most 128 bytes, else "Некорректная отметка обновления".
Result<void> writeInstallerMarker(const std::string& stage, std::string_view content);
Result<std::string> readInstallerMarker(const std::string& stage);

#ifdef MOLVEX_TEST_BUILD
// Every rename and exchange of the swap goes through this; an empty
// function restores the file system's.
using InstallerRenameForTest =
    std::function<Result<void>(const std::string& from, const std::string& to, const fs::RenameOptions& options)>;
void setInstallerRenameForTest(InstallerRenameForTest rename);
#endif

}  // namespace molvex::selfupdate
