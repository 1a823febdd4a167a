/*
 * Deals out the indexes of one round under a single mutex, which is released around each callback.
 * The caller publishes the round, wakes the helpers and takes indexes beside them. Calls of run
 * must not overlap, since they share the round's fields.
 */
#include "backup/detail/shared_loop.h"

#include <system_error>

namespace molvex::backup::detail {

SharedLoop::~SharedLoop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void SharedLoop::run(size_t count, const std::function<void(size_t)>& each) {
  std::unique_lock lock(mu_);
  each_ = &each;
  next_ = 0;
  count_ = count;
  ++round_;
  // The caller takes a share too: a count of 3 needs at most two helpers.
  while (threads_.size() < helpers_ && threads_.size() + 1 < count) {
    try {
      threads_.emplace_back([this] { loop(); });
    } catch (const std::system_error&) {
      break;  // fewer helpers, or none: the caller does the rest
    }
  }
  cv_.notify_all();
  work(lock);
  cv_.wait(lock, [&] { return busy_ == 0; });
  // A helper waking late must not enter a round whose function is gone.
  each_ = nullptr;
}

void SharedLoop::work(std::unique_lock<std::mutex>& lock) {
  while (next_ < count_) {
    const size_t i = next_++;
    ++busy_;
    lock.unlock();
    (*each_)(i);
    lock.lock();
    if (--busy_ == 0 && next_ >= count_) cv_.notify_all();
  }
}

void SharedLoop::loop() {
  std::unique_lock lock(mu_);
  size_t seen = 0;
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || (round_ != seen && each_ != nullptr); });
    if (stop_) return;
    seen = round_;
    work(lock);
  }
}

}  // namespace molvex::backup::detail
