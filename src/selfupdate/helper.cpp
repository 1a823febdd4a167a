#include "selfupdate/helper.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/executable.h"
#include "base/path.h"
#include "platform/fs/fs.h"
#include "selfupdate/messages.h"
#include "selfupdate/update.h"
#include "selfupdate/version.h"

namespace molvex::selfupdate {
namespace {

using Clock = std::chrono::steady_clock;

// A safe base name: one path element that names nothing else.
bool validInstallerBase(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\:\0\r\n", 6)) == std::string_view::npos;
}

// The job: at most maxInstallerMessage bytes up to the end of the input.
Result<std::string> readJob(int input) {
  std::string bytes;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(input, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::fromErrno("чтение задания помощника обновления", errno));
    if (n == 0) return bytes;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > maxInstallerMessage) return fail(msg::kHelperJob, ErrorKind::Invalid);
  }
}

Result<InstallerJob> checkedJob(int input) {
  auto bad = [](const Error& cause) { return fail(cause.withText(msg::kHelperJob)); };
  auto bytes = readJob(input);
  if (!bytes) return bad(bytes.error());
  auto job = decodeInstallerJob(*bytes);
  if (!job) return bad(job.error());
  const bool zero = std::all_of(job->SHA256.begin(), job->SHA256.end(), [](uint8_t b) { return b == 0; });
  if (job->Parent <= 1 || job->Parent != static_cast<int64_t>(::getppid()) || !validInstallerBase(job->Target) ||
      !installerVersion(job->Version) || zero)
    return fail(msg::kHelperJob, ErrorKind::Invalid);
  return job;
}

struct HelperPlace {
  std::string stage;
  std::string token;
  InstallerStage held;  // locked shared for the helper's life
};

// The helper's own copy must be the stage's "molvex-install-helper".
Result<HelperPlace> helperPlace() {
  const std::string self = MX_TRY(runningExecutable());
  const std::string stage = path::dir(self);
  const std::string folder = path::base(stage);
  if (path::base(self) != installerHelper || !folder.starts_with(installerStagePrefix) ||
      !installerToken(std::string_view(folder).substr(installerStagePrefix.size())))
    return fail(msg::kHelperPlace, ErrorKind::Invalid);
  MX_CHECK(checkInstallerStage(stage));
  // Taken while the application still holds it, so the stage is never
  // without a live run.
  auto lock = holdInstallerStage(stage);
  if (!lock) return fail(lock.error().withText(msg::kHelperPlace));
  return HelperPlace{stage, folder.substr(installerStagePrefix.size()), std::move(*lock)};
}

Result<void> sameFile(const fs::FileInfo& a, const fs::FileInfo& b) {
  if (a.device != b.device || a.inode != b.inode) return fail(msg::kInstalledChanged, ErrorKind::Invalid);
  return {};
}

// Steps up to the reply; every failure is answered.
struct Prepared {
  InstallerJob job;
  InstallerLayout layout;
  InstallerParent parent;
  fs::Fd lock;
  fs::FileInfo installed;
  HelperPlace place;  // last: its stage goes while the lock is still held
};

Result<Prepared> prepare(int input) {
  Prepared p;
  p.job = MX_TRY(checkedJob(input));
  p.place = MX_TRY(helperPlace());
  const std::string folder = path::dir(p.place.stage);
  auto layout = installationAt(path::join({folder, p.job.Target}));
  if (!layout) {
    // An earlier helper ended between two renames: its stage may hold the
    // bundle that belongs in place.
    auto lock = lockInstallation(folder);
    if (lock) {
      (void)settleInstallerStages(folder, p.job.Target);
      layout = installationAt(path::join({folder, p.job.Target}));
    }
    if (!layout) return fail(layout.error());
    p.lock = std::move(*lock);
  }
  p.layout = std::move(*layout);
  p.parent = MX_TRY(watchInstallerParent(static_cast<pid_t>(p.job.Parent)));
  if (!p.lock) {
    p.lock = MX_TRY(lockInstallation(folder));
    // What ended helpers left beside the bundle goes before this one adds
    // its own stage's record.
    (void)settleInstallerStages(folder, p.job.Target);
  }
  p.installed = MX_TRY(fs::current().lstat(p.layout.bundle));
  MX_CHECK(prepareInstallerPackage(p.place.stage, p.job));
  return p;
}

// This process's bundle was a new version never confirmed, and the one
// installed before is back in its place: that one runs instead, with the
// same arguments. Should the exec fail, this process goes on.
void startInstead(const std::string& executable, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(executable.c_str(), argv.data());
}

Result<void> writeReply(int output, const std::string& text) {
  return fs::writeAll(output, encodeInstallerReply({text}), "ответ помощника обновления");
}

}  // namespace

InstallerParent& InstallerParent::operator=(InstallerParent&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void InstallerParent::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<void> InstallerParent::wait(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return fail(msg::kParentTimedOut, ErrorKind::Timeout);
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(Error::fromErrno("ожидание завершения установленной версии", errno));
    if (ready > 0) return {};
  }
}

Result<InstallerParent> watchInstallerParent(pid_t pid) {
  // A process descriptor is close-on-exec from the start.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return fail(Error::fromErrno(msg::kParentWatch, errno).withText(msg::kParentWatch));
  InstallerParent watch(fd);
  // The parent may have gone before the watch was open, and its id been
  // given to another process.
  if (::getppid() != pid) return fail(msg::kParentWatch, ErrorKind::NotFound);
  return watch;
}

Result<fs::Fd> lockInstallation(const std::string& folder) {
  auto taken = [] { return fail(msg::kLockPathTaken, ErrorKind::Busy); };
  auto busy = [](const Error& cause) { return fail(cause.withText(msg::kLockBusy)); };
  fs::FileSystem& files = fs::current();
  const std::string lockPath = path::join({folder, installerLockName});
  if (auto seen = files.lstat(lockPath); seen && seen->type != fs::FileType::Regular) return taken();
  // Never through a link and never waiting on a pipe; what was opened is
  // looked at on the descriptor itself.
  auto fd = files.open(
      lockPath, {.access = fs::Access::ReadWrite, .create = true, .noFollow = true, .nonBlock = true, .mode = 0600});
  if (!fd) {
    const int err = fd.error().sysErrno();
    if (err == ELOOP || err == EISDIR || err == ENXIO) return taken();
    return busy(fd.error());
  }
  auto st = files.fstat(*fd);
  if (!st) return busy(st.error());
  if (st->type != fs::FileType::Regular) return taken();
  if (auto locked = files.lock(*fd, fs::LockMode::Exclusive, false); !locked) return busy(locked.error());
  return std::move(*fd);
}

Result<void> runInstallerHelper(int input, int output) {
  auto prepared = prepare(input);
  if (!prepared) {
    // The application shows the refusal and removes the stage.
    (void)writeReply(output, prepared.error().text());
    return fail(prepared.error());
  }
  Prepared& p = *prepared;
  // From here the stage goes with p.place.held on every way out, unless
  // kept for a later start.
  if (auto w = writeReply(output, ""); !w) return fail(w.error().withText(msg::kReplyWrite));

  const UpdateTimeouts limits = updateTimeouts();
  MX_CHECK(p.parent.wait(limits.installerParent));
  p.parent.close();
  const fs::FileInfo now = MX_TRY(fs::current().lstat(p.layout.bundle));
  MX_CHECK(sameFile(p.installed, now));

  const std::string& stage = p.place.stage;
  const std::string& token = p.place.token;
  const std::string& version = p.job.Version;
  const InstallerLayout& layout = p.layout;
  InstallerSwapOutcome outcome = replaceInstallation(
      layout.bundle, path::join({stage, installerCandidate}), path::join({stage, installerPrevious}),
      path::join({stage, installerRejected}), [&] { return launchUpdatedApplication(layout, stage, token, version); },
      [&](const Error& reason) { return restartPreviousApplication(layout, token, version, reason); });
  if (!outcome.removeStage) (void)p.place.held.keep();
  return outcome.result;
}

std::optional<Result<void>> handlePortableInstaller(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != msg::kInstallArgument) {
    auto installed = recoverInstallationsBesideRunning();
    if (!installed) return Result<void>(fail(installed.error()));
    if (*installed) startInstead(**installed, args);
    return std::nullopt;
  }
  if (args.size() > 1) return Result<void>(fail(msg::kHelperArguments, ErrorKind::Invalid));
  return runInstallerHelper(STDIN_FILENO, STDOUT_FILENO);
}

std::optional<Result<void>> HandleInstaller(const std::vector<std::string>& args) {
  return handlePortableInstaller(args);
}

}  // namespace molvex::selfupdate
