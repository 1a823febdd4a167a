#include "pelorin/bridge/detail/task_pool.h"

#include <chrono>
#include <iterator>

namespace molvex::pelorin::detail {
namespace {

constexpr auto kIdle = std::chrono::seconds(30);

}  // namespace

bool TaskPool::spawn(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  queue_.push_back(std::move(fn));
  if (queue_.size() <= idle_) {
    cv_.notify_one();
  } else {
    threads_.emplace_back();
    threads_.back() = std::thread([this, self = std::prev(threads_.end())] { serve(self); });
  }
  return true;
}

void TaskPool::closeAndJoin() {
  std::list<std::thread> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    all.swap(threads_);
    all.splice(all.end(), retired_);
  }
  for (auto& t : all)
    if (t.joinable()) t.join();
}

void TaskPool::serve(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      ++idle_;
      const bool work = cv_.wait_for(lock, kIdle, [&] { return !queue_.empty() || closed_; });
      --idle_;
      if (queue_.empty()) {
        // Idle for long, or closing: the thread goes; the next thread to
        // take a task, or closeAndJoin, joins it.
        if (!work && !closed_) retired_.splice(retired_.end(), threads_, self);
        return;
      }
    }
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    std::list<std::thread> gone;
    gone.swap(retired_);
    lock.unlock();
    // They have left serve() already: joining them takes no time.
    for (auto& t : gone) t.join();
    fn();
    fn = nullptr;
    lock.lock();
  }
}

}  // namespace molvex::pelorin::detail
