// A one-slot wake-up between threads of one process: the archive scheduler
// waits on it, saves and switches that change the archive send it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace molvex::storage {

// send() never blocks, a pending wake-up is not doubled.
class WakeChannel {
 public:
  void send();
  // Waits until a wake-up is pending (and takes it), the context ends or
  // the timeout passes; true when woken.
  bool wait(const Context& ctx, std::chrono::steady_clock::duration timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

}  // namespace molvex::storage
