#include "worker_mode.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <thread>

#include "base/context.h"
#include "storage/worker.h"

namespace molvex::app {
namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Cancels ctx on each SIGINT or SIGTERM until woken through `wake`.
void waitForSignals(int signals, int wake, const Context& ctx) {
  pollfd fds[2] = {{.fd = signals, .events = POLLIN, .revents = 0}, {.fd = wake, .events = POLLIN, .revents = 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // Without the poll no signal can be seen; the run goes on uncancellable
      // rather than being cut short.
      return;
    }
    // Signals first: one that came during the run is taken, not left pending.
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) ctx.cancel();
    }
    if (fds[1].revents) return;
  }
}

// Wakes and joins the signal thread on every way out.
struct SignalThread {
  int wake;
  std::thread thread;
  ~SignalThread() {
    if (!thread.joinable()) return;
    const uint64_t one = 1;
    while (::write(wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread.join();
  }
};

}  // namespace

Result<void> runWorkerMode(const std::vector<std::string>& args) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  if (int rc = pthread_sigmask(SIG_BLOCK, &stop, nullptr); rc != 0)
    return fail(Error::fromErrno("блокировка сигналов", rc));

  Fd signals(::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK));
  if (signals.fd < 0) return fail(Error::fromErrno("ожидание сигналов", errno));
  Fd wake(::eventfd(0, EFD_CLOEXEC));
  if (wake.fd < 0) return fail(Error::fromErrno("ожидание сигналов", errno));

  const Context ctx = Context::background().withCancel();
  Result<void> result;
  {
    SignalThread waiter{wake.fd, std::thread(waitForSignals, signals.fd, wake.fd, ctx)};
    result = storage::runWorkerCommand(ctx, args);
  }
  ctx.cancel();
  return result;
}

}  // namespace molvex::app
