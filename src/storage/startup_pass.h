// The window's start-up pass over its background jobs (the archive
// scheduler's first check, the backup edition's first maintenance pass).
// A rebinding may have a job unloaded for a moment; the page's look at a
// job waits for the pass, so it shows what the pass leaves. The window arms
// it before its page can ask; a process that never arms it (a worker, the
// page test host) waits for nothing. Safe from any thread.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace molvex::storage {

class App;

class StartupPass {
 public:
  void arm();
  // After the pass, or when its task ends without one.
  void finish();
  // Until the pass has finished, or ctx ends; at once when never armed.
  void wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool finished_ = false;
};

// Finishes the pass on every way out of its task.
struct FinishStartupPass {
  StartupPass& pass;
  ~FinishStartupPass() { pass.finish(); }
};

// Arms the pass of app's window; called before the page loads.
void armStartupPass(App& app);

}  // namespace molvex::storage
