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
#include <utility>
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
// program start that is not the helper's first settles the stages that
// ended runs left beside its bundle, and when that replaced the bundle it
// runs from, starts the installed executable in its place (exec, same
// arguments); one that outwaits another process's settling or helper run
// is handled with that refusal (recoverInstallationsBesideRunning). With that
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
// bundle; first the stage (backup's folder) records which bundle stands in
// place. Then the launch runs. On failure the previous bundle is
// exchanged back, the new one named rejected, and the previous one
// restarted. Where the file system has no exchange, two renames take its
// place (a helper ended between them leaves the previous bundle only in
// the stage, for settleInstallerStages). The folders are flushed after the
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

// The stage's "installed-before": which bundle stood in place when the
// swap began (its device and inode, which renames keep, the fingerprint of
// its tree and the place's name) and which one the swap puts there (the
// candidate's device and inode; records of earlier builds lack them),
// written and flushed before the swap's
// first rename, so that a later start puts back that bundle, whole, and
// never a candidate, a rejected version or what is left of a bundle in
// part removed, whatever the stage's "previous" holds at the time. The
// record ends in a line feed: one cut short by a kill is no record, and
// proves that nothing was moved yet.
inline constexpr std::string_view installerPreviousRecord = "installed-before";
struct InstallerPreviousRecord {
  uint64_t device = 0;
  uint64_t inode = 0;
  std::string fingerprint;  // installerBundleFingerprint of the bundle
  std::string target;       // base name of the place
  int64_t writtenNs = 0;    // the record's modification time
  // The bundle the swap puts in place, when the record names it.
  std::optional<std::pair<uint64_t, uint64_t>> candidate;  // device, inode
};
// The SHA-256 (hex) of every path below bundle with its type, size and
// permission bits, in sorted order, no link followed: a bundle that lost
// or gained an entry, or whose file changed size, gives another.
Result<std::string> installerBundleFingerprint(const std::string& bundle);
// installed's identity, and candidate's when given, into a new record in
// stage (created exclusively, 0600), flushed with the stage.
Result<void> writeInstallerPreviousRecord(const std::string& stage, const std::string& installed,
                                          const std::string& candidate = "");
// Nothing when the stage has none; a record that is not a small regular
// file of that form, ending in a line feed, is an error.
Result<std::optional<InstallerPreviousRecord>> readInstallerPreviousRecord(const std::string& stage);

// The stages beside folder whose lock no live run holds, newest swap
// first: a stage whose swap left the bundle it recorded in "previous" puts
// it back in place (exchanging it with what stands there) unless its new
// version, or a later stage's, confirmed its launch; a stage goes once a
// whole bundle stands in place and its "previous" is not needed. A stage
// without a record goes unless it holds a "previous" of unknown origin.
// A stage whose record names another bundle that stands beside place
// stays as it is; one naming place, a name a killed swap left empty, or a
// place that holds the candidate the record names (both filled again by a
// start of a copy beside), is settled.
// The caller holds the update lock. Failures of single stages are joined;
// those stages stay.
Result<void> settleInstallerStages(const std::string& folder, std::string_view place);
// Folders left by removals killed midway are swept when free.
// The same under the update lock, which it takes and lets go, only when
// some stage is beside; nothing is done (false) while another process, a
// helper at work or another start, holds it after waiting up to wait for
// it; a lock the file system refuses is an error. place: the bundle's
// name in folder, the only one a stage's record may name.
Result<bool> recoverInstallation(const std::string& folder, std::string_view place,
                                 std::chrono::milliseconds wait = std::chrono::milliseconds(0));
// At a start of an installed copy: the stages beside its bundle, once any
// other process's settling of them or helper run is over (a helper that
// holds the lock longer than its own limits allow gives "Не дождались
// завершения обновления Pelorin. Повторите запуск позже"). When another
// bundle then stands in the place this process was started from, the
// installed executable to start instead.
Result<std::optional<std::string>> recoverInstallationsBesideRunning();
// This process was started by an update helper (it was given its word).
bool startedByInstaller();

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

}  // namespace molvex::selfupdate
