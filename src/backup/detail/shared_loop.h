// A loop over indexes shared by the calling thread and a few threads kept
// for the whole of the work: each index is taken by whichever is free.
// For work items that are independent and read only what they are given.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace molvex::backup::detail {

class SharedLoop {
 public:
  // Up to helpers threads besides the caller, started when first needed;
  // with none started the caller does all the work.
  explicit SharedLoop(size_t helpers) : helpers_(helpers) {}
  // Waits for the threads.
  ~SharedLoop();
  SharedLoop(const SharedLoop&) = delete;
  SharedLoop& operator=(const SharedLoop&) = delete;

  // Calls each(i) for every i below count, on the caller's thread and the
  // helpers, and returns once every call has returned.
  void run(size_t count, const std::function<void(size_t)>& each);

 private:
  void loop();
  // Takes indexes of the current round until none is left.
  void work(std::unique_lock<std::mutex>& lock);

  const size_t helpers_;
  std::mutex mu_;
  std::condition_variable cv_;
  const std::function<void(size_t)>* each_ = nullptr;
  size_t round_ = 0;  // counts the calls of run, so a helper joins each once
  size_t next_ = 0, count_ = 0, busy_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace molvex::backup::detail
