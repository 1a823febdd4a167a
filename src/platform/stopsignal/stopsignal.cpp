#include "platform/stopsignal/stopsignal.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace molvex::stopsignal {
namespace {

constexpr const char* kWaitText = "ожидание сигналов";
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

int pipeRead = -1;
int pipeWrite = -1;

extern "C" void onStopSignal(int) {
  const int saved = errno;
  const char one = 1;
  // A full pipe already holds a request to stop: dropping this one is fine.
  (void)!::write(pipeWrite, &one, 1);
  errno = saved;
}

Result<void> installOnce() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(Error::fromErrno(kWaitText, errno));
  pipeRead = fds[0];
  pipeWrite = fds[1];
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : kStopSignals) {
    // Started with SIGHUP ignored (nohup): it stays ignored.
    struct sigaction old {};
    if (sig == SIGHUP && ::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    if (::sigaction(sig, &sa, nullptr) != 0) return fail(Error::fromErrno(kWaitText, errno));
  }
  return {};
}

sigset_t stopSet() {
  sigset_t s;
  sigemptyset(&s);
  for (int sig : kStopSignals) sigaddset(&s, sig);
  return s;
}

// Takes every byte now in the pipe; true when there was one.
bool drain() {
  bool any = false;
  char buf[64];
  for (;;) {
    const ssize_t n = ::read(pipeRead, buf, sizeof buf);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return any;
  }
}

}  // namespace

Result<void> install() {
  static std::once_flag once;
  static Result<void> outcome;
  std::call_once(once, [] { outcome = installOnce(); });
  return outcome;
}

struct Watcher::Impl {
  int wake = -1;
  std::thread thread;
  ~Impl() {
    if (thread.joinable()) {
      const uint64_t one = 1;
      while (::write(wake, &one, sizeof one) < 0 && errno == EINTR) {
      }
      thread.join();
    }
    if (wake >= 0) ::close(wake);
  }
};

Watcher::Watcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Watcher::~Watcher() = default;

Result<std::unique_ptr<Watcher>> Watcher::start(std::function<void()> onStop) {
  MX_CHECK(install());
  auto impl = std::make_unique<Impl>();
  impl->wake = ::eventfd(0, EFD_CLOEXEC);
  if (impl->wake < 0) return fail(Error::fromErrno(kWaitText, errno));
  auto ready = std::make_shared<std::promise<void>>();
  auto started = ready->get_future();
  impl->thread = std::thread([wake = impl->wake, onStop = std::move(onStop), ready] {
    // A pending signal is delivered here, to the handler, as soon as it is
    // unblocked; its byte is then in the pipe before start returns.
    const sigset_t stop = stopSet();
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    ready->set_value();
    pollfd fds[2] = {{.fd = pipeRead, .events = POLLIN, .revents = 0}, {.fd = wake, .events = POLLIN, .revents = 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        // Without the poll no request can be seen; the process goes on
        // rather than being cut short.
        return;
      }
      // Signals first: one that came while stopping is still taken.
      if ((fds[0].revents & POLLIN) && drain()) onStop();
      if (fds[1].revents) return;
    }
  });
  started.wait();
  return std::unique_ptr<Watcher>(new Watcher(std::move(impl)));
}

}  // namespace molvex::stopsignal
