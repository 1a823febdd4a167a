// A clock for tests that moves only when told. Both readings start at fixed
// moments; advance() moves them together and makes the timed calls that fall
// due (in time order, on the advancing thread), set() places the wall clock
// only (as a system clock adjustment would). Safe to use from several
// threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/time.h"

namespace molvex {

class FakeClock final : public Clock {
 public:
  // 2026-01-02T03:04:05Z: a fixed, unremarkable moment.
  static constexpr SystemTime kDefaultStart{std::chrono::seconds{1767323045}};

  FakeClock() : FakeClock(kDefaultStart) {}
  explicit FakeClock(SystemTime start) : wall_(start), steady_(std::chrono::hours{1}) {}

  SystemTime now() const override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  SteadyTime steadyNow() const override {
    std::lock_guard lock(mu_);
    return steady_;
  }

  CallId callAt(SteadyTime at, std::function<void()> fn) const override {
    CallId id;
    {
      std::lock_guard lock(mu_);
      id = nextId_++;
      if (at > steady_) {
        calls_.emplace(Key{at, id}, std::move(fn));
        changed_.notify_all();
        return id;
      }
    }
    fn();  // due already
    return id;
  }
  void cancelCall(CallId id) const override {
    std::lock_guard lock(mu_);
    std::erase_if(calls_, [id](const auto& c) { return c.first.second == id; });
    changed_.notify_all();
  }

  void set(SystemTime t) {
    std::lock_guard lock(mu_);
    wall_ = t;
  }
  // d must not be negative: the steady clock never goes back.
  void advance(std::chrono::nanoseconds d) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu_);
      wall_ += std::chrono::duration_cast<SystemTime::duration>(d);
      steady_ += std::chrono::duration_cast<SteadyTime::duration>(d);
      while (!calls_.empty() && calls_.begin()->first.first <= steady_) {
        due.push_back(std::move(calls_.begin()->second));
        calls_.erase(calls_.begin());
      }
    }
    for (auto& fn : due) {
      fn();
      fn = nullptr;
    }
  }

  // Timed calls not yet made.
  size_t pendingCalls() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  // Waits (up to a real 30 s) until at least n timed calls are pending, so a
  // test moves the clock only once the code under test waits on it.
  bool waitPending(size_t n) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return calls_.size() >= n; });
  }

 private:
  using Key = std::pair<SteadyTime, CallId>;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  SystemTime wall_;
  SteadyTime steady_;
  mutable std::map<Key, std::function<void()>> calls_;
  mutable CallId nextId_ = 1;
};

}  // namespace molvex
