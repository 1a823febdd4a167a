#include "storage/wake_channel.h"

namespace molvex::storage {

void WakeChannel::send() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

bool WakeChannel::wait(const Context& ctx, std::chrono::steady_clock::duration timeout) {
  auto sub = ctx.onDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return pending_ || ctx.done(); });
  bool woken = pending_;
  pending_ = false;
  return woken;
}

}  // namespace molvex::storage
