// A clock for tests that moves only when told. Both readings start at fixed
// moments; advance() moves them together, set() places the wall clock only
// (as a system clock adjustment would). Safe to use from several threads.
#pragma once

#include <chrono>
#include <mutex>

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

  void set(SystemTime t) {
    std::lock_guard lock(mu_);
    wall_ = t;
  }
  // d must not be negative: the steady clock never goes back.
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    wall_ += std::chrono::duration_cast<SystemTime::duration>(d);
    steady_ += std::chrono::duration_cast<SteadyTime::duration>(d);
  }

 private:
  mutable std::mutex mu_;
  SystemTime wall_;
  SteadyTime steady_;
};

}  // namespace molvex
