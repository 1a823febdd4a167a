#include "storage/wake_channel.h"

namespace molvex::storage {

void WakeChannel::send() {
  {
    std::lock_guard lock(s_->mu);
    s_->pending = true;
  }
  s_->cv.notify_all();
}

bool WakeChannel::wait(const Context& ctx, const Clock& clock, SteadyTime until) {
  const std::shared_ptr<Shared> s = s_;
  // Both flags are guarded by s->mu; the context is not asked under it, as
  // asking may end the context and run the subscription, which takes it.
  auto due = std::make_shared<bool>(false);
  bool ended = false;
  auto sub = ctx.onDone([&] {
    {
      std::lock_guard lock(s->mu);
      ended = true;
    }
    s->cv.notify_all();
  });
  Clock::CallId call = 0;
  if (clock.steadyNow() < until) {
    call = clock.callAt(until, [weak = std::weak_ptr<Shared>(s), due] {
      if (auto shared = weak.lock()) {
        {
          std::lock_guard lock(shared->mu);
          *due = true;
        }
        shared->cv.notify_all();
      }
    });
  } else {
    *due = true;
  }
  bool woken;
  {
    std::unique_lock lock(s->mu);
    s->cv.wait(lock, [&] { return s->pending || *due || ended; });
    woken = s->pending;
    s->pending = false;
  }
  sub.reset();
  if (call) clock.cancelCall(call);
  return woken;
}

bool WakeChannel::wait(const Context& ctx, std::chrono::steady_clock::duration timeout) {
  return wait(ctx, systemClock(), systemClock().steadyNow() + timeout);
}

}  // namespace molvex::storage
