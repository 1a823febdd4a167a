/*
 * Runs child programs through posix_spawn in two ways. runProcess stays with the child to its end:
 * one poll loop feeds its input, gathers its output up to a limit and watches for exit and
 * cancellation. spawnProcess returns at once and passes the pid and pipe ends to a SpawnedProcess,
 * whose owner writes, waits, kills or releases. Both use startChild, which leaves the child no
 * descriptors beyond 0, 1 and 2.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>
#include <utility>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/quote.h"

extern char** environ;

namespace molvex {

namespace {

// Sole owner of a descriptor, -1 meaning none. Move assignment empties the source before closing
// its own, so assigning an object to itself keeps the descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int f = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = f;
  }

 private:
  int fd_ = -1;
};

Result<std::pair<Fd, Fd>> makePipe() {
  int p[2];
  // Close-on-exec keeps these ends out of programs started elsewhere in the process; a stray copy
  // of a write end would hold back the end of the stream.
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(Error::fromErrno("создание канала", errno));
  return std::pair{Fd(p[0]), Fd(p[1])};
}

// Starts argv with the file actions (destroyed here), the working folder
// and environment given, every signal at its default and none blocked.
// flags may add POSIX_SPAWN_SETPGROUP (a group of its own) or
// POSIX_SPAWN_SETSID.
Result<pid_t> startChild(const std::vector<std::string>& argv, const std::string& workDir,
                         const std::optional<std::vector<std::string>>& env, posix_spawn_file_actions_t& fa,
                         short flags) {
  // File actions run in the order added, so the caller's redirections to 0, 1 and 2 are done
  // before everything from 3 up is closed.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // The folder changes before the program is executed, so a relative argv[0] with a slash is
  // looked up from workDir.
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, workDir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Ignored signals stay ignored across exec, and ignoreBrokenPipes() ignores SIGPIPE in this
  // process; without the reset the child would inherit that.
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 means a new group whose id is the child's pid, which is what lets runProcess signal
  // -pid.
  if (flags & POSIX_SPAWN_SETPGROUP) posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | flags));

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  // No env means this process's environment; a present but empty list starts the child with none.
  char** envArg = env ? envp.data() : environ;

  pid_t pid = -1;
  int rc = argv[0].find('/') != std::string::npos
               ? posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), envArg)
               : posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), envArg);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error code itself, so rc is used rather than errno.
  if (rc != 0) return fail(Error::fromErrno("не удалось запустить программу " + goQuote(argv[0]), rc));
  return pid;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Collects one output stream into a string it does not own. Past the limit it goes on reading and
// drops the bytes, so the child is not stuck on a full pipe. The descriptor must be non-blocking,
// since drain() reads until EAGAIN.
struct Sink {
  Fd fd;
  std::string* buf;
  bool* truncated;
  size_t limit;
  // false at end of stream
  bool drain() {
    char tmp[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), tmp, sizeof tmp);
      if (n > 0) {
        // With a limit of 100 and 90 bytes held, a read of 30 appends 10 and sets *truncated.
        size_t room = buf->size() < limit ? limit - buf->size() : 0;
        size_t take = std::min(room, static_cast<size_t>(n));
        buf->append(tmp, take);
        if (take < static_cast<size_t>(n)) *truncated = true;
        continue;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;
      return false;
    }
  }
};

}  // namespace

Result<ProcessResult> runProcess(const Context& ctx, const std::vector<std::string>& argv,
                                 const ProcessOptions& options) {
  if (argv.empty()) return fail("не указана программа для запуска", ErrorKind::Invalid);
  MX_CHECK(ctx.check());

  auto [inR, inW] = MX_TRY(makePipe());
  auto [outR, outW] = MX_TRY(makePipe());
  auto [errR, errW] = MX_TRY(makePipe());

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inR.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, outW.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, options.mergeOutput ? outW.get() : errW.get(), 2);
  // A group of its own, so a kill reaches whatever the child started.
  pid_t pid = MX_TRY(startChild(argv, options.workDir, options.env, fa, POSIX_SPAWN_SETPGROUP));

  // The child has its own copies now. Keeping outW or errW open here would mean the reads never
  // see the end of the stream.
  inR.reset();
  outW.reset();
  errW.reset();

  // Cancellation wakes the poll loop through an eventfd.
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  int wakeFd = wake.get();
  auto sub = ctx.onDone([wakeFd] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
  });
  // Becomes readable when the child ends, which the pipes cannot show while a descendant still
  // holds them.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  ProcessResult result;
  Sink sinks[2] = {{std::move(outR), &result.out, &result.outTruncated, options.outputLimit},
                   {std::move(errR), &result.err, &result.errTruncated, options.outputLimit}};
  if (options.mergeOutput) sinks[1].fd.reset();
  for (auto& s : sinks)
    if (s.fd.get() >= 0) setNonBlocking(s.fd.get());
  setNonBlocking(inW.get());
  size_t written = 0;
  if (options.stdinData.empty()) inW.reset();
  // Writing to a child that has closed its input must return EPIPE instead of killing this
  // process.
  ignoreBrokenPipes();

  using Clock = std::chrono::steady_clock;
  bool exited = false;
  int status = 0;
  bool killed = false;
  bool open = true;
  // Set when the child ends or is killed: the output is read until then.
  std::optional<Clock::time_point> graceEnd;
  for (;;) {
    if (!exited) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        exited = true;
        // A deadline already set by a kill is kept, not extended.
        if (!graceEnd) graceEnd = Clock::now() + options.exitGrace;
      }
    }
    open = sinks[0].fd.get() >= 0 || sinks[1].fd.get() >= 0;
    if (exited && !open) break;
    if (ctx.done() && !killed) {
      // The group outlives a reaped leader while a member is left, so this
      // also reaches a descendant that holds the pipes.
      ::kill(-pid, SIGKILL);
      killed = true;
      graceEnd = Clock::now() + options.exitGrace;
    }
    int timeout = -1;
    if (graceEnd) {
      // Rounding up turns 0.4 ms left into a 1 ms wait; rounding down would give 0 and end the
      // loop early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*graceEnd - Clock::now()).count();
      if (left <= 0) break;
      timeout = static_cast<int>(left);
    }
    // Without a pidfd, look at the child again shortly rather than block.
    if (pidfd.get() < 0 && !exited) timeout = timeout < 0 ? 100 : std::min(timeout, 100);
    pollfd fds[5];
    int n = 0;
    int idx[2] = {-1, -1};
    for (int i = 0; i < 2; ++i)
      if (sinks[i].fd.get() >= 0) {
        idx[i] = n;
        fds[n++] = {sinks[i].fd.get(), POLLIN, 0};
      }
    int inIdx = -1;
    if (inW.get() >= 0) {
      inIdx = n;
      fds[n++] = {inW.get(), POLLOUT, 0};
    }
    const int wakeIdx = n;
    fds[n++] = {wakeFd, POLLIN, 0};
    if (pidfd.get() >= 0 && !exited) fds[n++] = {pidfd.get(), POLLIN, 0};
    int pr = ::poll(fds, n, timeout);
    // revents were set to 0 above, so after EINTR the checks below find nothing and the loop goes
    // round again.
    if (pr < 0 && errno != EINTR) break;
    // The counter is read back to zero, or every later poll would return at once. The cancellation
    // itself is handled at the top of the loop.
    if (fds[wakeIdx].revents) {
      uint64_t count;
      [[maybe_unused]] auto r = ::read(wakeFd, &count, sizeof count);
    }
    for (int i = 0; i < 2; ++i)
      if (idx[i] >= 0 && fds[idx[i]].revents) {
        if (!sinks[i].drain()) sinks[i].fd.reset();
      }
    if (inIdx >= 0 && fds[inIdx].revents) {
      if (fds[inIdx].revents & (POLLERR | POLLHUP)) {
        inW.reset();
      } else {
        ssize_t w = ::write(inW.get(), options.stdinData.data() + written, options.stdinData.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // Closing the pipe once all is written gives the child its end of input. A partial write
        // just advances written, and the rest waits for the next POLLOUT.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == options.stdinData.size()) inW.reset();
      }
    }
  }
  // Reached when the grace time after a kill ran out or poll failed; the child still has to be
  // reaped, so this wait blocks.
  if (!exited) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // The callback holds the bare number wakeFd, so it is unsubscribed while wake is still open.
  sub.reset();
  // After a cancellation the context's error replaces the result, and the output gathered so far
  // is dropped.
  if (killed) {
    if (auto e = ctx.err()) return fail(*e);
  }
  open = sinks[0].fd.get() >= 0 || sinks[1].fd.get() >= 0;
  // The child ended by itself, yet a pipe was still open when reading stopped, so the output may
  // be incomplete.
  result.outputHeld = exited && open && !killed;
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

void ignoreBrokenPipes() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

SpawnedProcess::SpawnedProcess(SpawnedProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), in_(std::exchange(o.in_, -1)), out_(std::exchange(o.out_, -1)) {}

SpawnedProcess& SpawnedProcess::operator=(SpawnedProcess&& o) noexcept {
  if (this != &o) {
    reset();
    pid_ = std::exchange(o.pid_, -1);
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
  }
  return *this;
}

SpawnedProcess::~SpawnedProcess() { reset(); }

// Killing first keeps the wait from lasting as long as the program would. The destructor and move
// assignment come through here, so an owner that wants the child to live on must call release()
// before.
void SpawnedProcess::reset() {
  if (tracked()) {
    kill();
    (void)wait();
  }
  closePipes();
}

void SpawnedProcess::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void SpawnedProcess::closeOutput() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

void SpawnedProcess::closePipes() {
  closeInput();
  closeOutput();
}

// The pipe is in blocking mode, so this waits while the child is not reading and returns once the
// pipe has taken all the data or a write fails.
Result<void> SpawnedProcess::write(std::string_view data) {
  if (in_ < 0) return fail(Error::fromErrno("запись в канал программы", EBADF));
  while (!data.empty()) {
    ssize_t n = ::write(in_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(Error::fromErrno("запись в канал программы", n < 0 ? errno : EIO));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void SpawnedProcess::kill() {
  if (tracked()) ::kill(pid_, SIGKILL);
}

// Closes both pipes as well, so read any output still wanted before calling it.
Result<ExitStatus> SpawnedProcess::wait() {
  if (!tracked()) return fail(Error::fromErrno("ожидание программы", ECHILD));
  int status = 0;
  pid_t w;
  while ((w = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  // Saved first because close() in closePipes() may change errno.
  const int err = errno;
  // Forgotten even on failure: once reaped, the number may be given to another process, and kill()
  // must not reach that one.
  pid_ = -1;
  closePipes();
  if (w < 0) return fail(Error::fromErrno("ожидание программы", err));
  ExitStatus out;
  if (WIFEXITED(status)) out.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

// The child keeps running and this object no longer waits for it or kills it; its pipes close all
// the same.
void SpawnedProcess::release() {
  pid_ = -1;
  closePipes();
}

Result<SpawnedProcess> spawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) return fail("не указана программа для запуска", ErrorKind::Invalid);
  Fd inR, inW, outR, outW;
  if (options.pipes) {
    ignoreBrokenPipes();
    std::tie(inR, inW) = MX_TRY(makePipe());
    std::tie(outR, outW) = MX_TRY(makePipe());
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (options.pipes) {
    posix_spawn_file_actions_adddup2(&fa, inR.get(), 0);
    posix_spawn_file_actions_adddup2(&fa, outW.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = MX_TRY(startChild(argv, options.workDir, options.env, fa, options.newSession ? POSIX_SPAWN_SETSID : 0));

  SpawnedProcess p;
  p.pid_ = pid;
  // Ownership passes to p, and without pipes both stay -1. The child's ends, inR and outW, close
  // on return, so the reader can see the end of the output.
  p.in_ = inW.release();
  p.out_ = outR.release();
  return p;
}

Error exitCodeError(const ProcessResult& r) {
  // An exit code of 3 gives "0x00000003"; death by a signal gives "0xFFFFFFFF" whatever the signal
  // was.
  unsigned code = r.signal ? 0xFFFFFFFFu : static_cast<unsigned>(r.exitCode);
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", code);
  return Error(std::string("код завершения ") + buf);
}

}  // namespace molvex
