// A one-slot wake-up between threads of one process: the archive scheduler
// waits on it, saves and switches that change the archive send it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/time.h"

namespace molvex::storage {

// send() never blocks, a pending wake-up is not doubled.
class WakeChannel {
 public:
  void send();
  // Waits until a wake-up is pending (and takes it), the context ends or
  // the clock reaches until; true when woken.
  bool wait(const Context& ctx, const Clock& clock, SteadyTime until);
  // The same for a timeout on the system clock.
  bool wait(const Context& ctx, std::chrono::steady_clock::duration timeout);

 private:
  // Shared with the clock's timed call, which may run after wait returned.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool pending = false;
  };
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

}  // namespace molvex::storage
