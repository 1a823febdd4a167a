#include "platform/stopsignal/stopsignal.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace molvex::stopsignal {
namespace {

using namespace std::chrono_literals;

class Counter {
 public:
  void hit() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  bool waitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return n_ >= n; });
  }
  int count() {
    std::lock_guard lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

sigset_t stopSet() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGHUP);
  return s;
}

TEST(StopSignalTest, WhicheverThreadTakesTheSignalItOnlyAsksToStop) {
  ASSERT_TRUE(install());
  Counter stops;
  auto watcher = Watcher::start([&] { stops.hit(); });
  ASSERT_TRUE(watcher) << watcher.error().text();

  // A thread with every signal open, as a library may start before main,
  // while this thread blocks them: the kernel may pick either that thread
  // or the watcher's, and the process lives on.
  std::atomic<bool> done{false};
  std::thread open([&] {
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    while (!done) std::this_thread::sleep_for(1ms);
  });
  const sigset_t stop = stopSet();
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &stop, &old);
  int n = 0;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    EXPECT_TRUE(stops.waitFor(++n)) << sig;
  }
  done = true;
  open.join();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Here too, with the signal open in this thread.
  for (int sig : {SIGTERM, SIGHUP}) {
    ASSERT_EQ(::raise(sig), 0);
    EXPECT_TRUE(stops.waitFor(++n)) << sig;
  }
}

TEST(StopSignalTest, ASignalWithoutAWatcherWaitsForTheNext) {
  ASSERT_TRUE(install());
  // Nothing watches: the signal neither ends the process nor is lost.
  ASSERT_EQ(::raise(SIGINT), 0);
  Counter stops;
  auto watcher = Watcher::start([&] { stops.hit(); });
  ASSERT_TRUE(watcher);
  EXPECT_TRUE(stops.waitFor(1));
  watcher->reset();
  EXPECT_EQ(stops.count(), 1);
}

}  // namespace
}  // namespace molvex::stopsignal
