#include "storage/startup_pass.h"

#include "storage/detail/core.h"

namespace molvex::storage {

void StartupPass::arm() {
  std::lock_guard lock(mu_);
  if (!finished_) armed_ = true;
}

void StartupPass::finish() {
  std::lock_guard lock(mu_);
  finished_ = true;
  cv_.notify_all();
}

void StartupPass::wait(const Context& ctx) {
  // Registered before the lock: it runs at once when ctx has ended.
  Context::Subscription woken = ctx.onDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !armed_ || finished_ || ctx.done(); });
}

void armStartupPass(App& app) { coreOf(app).startup.arm(); }

}  // namespace molvex::storage
