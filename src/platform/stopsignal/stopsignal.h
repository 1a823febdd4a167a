// SIGINT, SIGTERM and SIGHUP (a closed terminal, an ended session) as a
// request to stop, for the whole process; a SIGHUP ignored at the start
// (nohup) stays ignored. The handlers only write a byte to a pipe, so
// whichever thread the kernel picks (one a library started before main with
// every signal open included), the signal never ends the process by its
// default action; a Watcher turns the bytes into calls of its callback on a
// thread of its own.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"

namespace molvex::stopsignal {

// Installs the handlers once per process; later calls only report the first
// outcome. Call it first thing in main; Watcher::start calls it too.
Result<void> install();

class Watcher {
 public:
  // Calls onStop on the watcher's thread for every signal, including those
  // that came before start (they wait in the pipe). The stop signals are
  // unblocked on that thread, so a signal blocked everywhere else still
  // arrives; one already pending is taken before start returns.
  static Result<std::unique_ptr<Watcher>> start(std::function<void()> onStop);
  // Stops and joins the thread; later signals wait for the next watcher and
  // still never end the process.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  struct Impl;

 private:
  explicit Watcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace molvex::stopsignal
