// The system's clocks, and one timer thread that makes their timed calls
// (context deadlines and sleeps, the scheduler's ticks).
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/time.h"

namespace molvex {
namespace {

// The queue is ordered by time and then by id, so calls due at the same instant run in the order
// they were registered. The index finds an entry's time from its id; both change together under
// the mutex.
class SystemClock final : public Clock {
 public:
  // Waits for a call that is already running, then drops those still queued.
  ~SystemClock() override {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  SystemTime now() const override { return std::chrono::system_clock::now(); }
  SteadyTime steadyNow() const override { return std::chrono::steady_clock::now(); }

  CallId callAt(SteadyTime at, std::function<void()> fn) const override {
    CallId id;
    {
      std::lock_guard lk(mu_);
      id = nextId_++;
      queue_.emplace(Key{at, id}, std::move(fn));
      index_.emplace(id, at);
      // The thread starts with the first timed call, so reading the clocks alone never creates it.
      if (!thread_.joinable() && !stop_) thread_ = std::thread([this] { loop(); });
    }
    // The new entry may be due before the one the loop is waiting for.
    cv_.notify_all();
    return id;
  }

  // A call the loop has already taken out is no longer found: cancelling neither stops it nor
  // waits for it.
  void cancelCall(CallId id) const override {
    std::lock_guard lk(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return;
    queue_.erase(Key{it->second, id});
    index_.erase(it);
  }

 private:
  using Key = std::pair<SteadyTime, CallId>;

  void loop() const {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = queue_.begin();
      const SteadyTime at = first->first.first;  // the entry may go while waiting
      if (steadyNow() < at) {
        cv_.wait_until(lk, at);
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      index_.erase(first->first.second);
      queue_.erase(first);
      // Unlocked, fn may itself call callAt or cancelCall without deadlock. While it runs, later
      // calls wait.
      lk.unlock();
      fn();
      fn = nullptr;  // what it holds goes before the lock is taken again
      lk.lock();
    }
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::map<Key, std::function<void()>> queue_;
  mutable std::unordered_map<CallId, SteadyTime> index_;
  mutable std::thread thread_;
  mutable CallId nextId_ = 1;
  mutable bool stop_ = false;
};

}  // namespace

Clock::~Clock() = default;

const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace molvex
