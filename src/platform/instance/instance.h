// One window process per single-instance identifier. The first launch holds
// a lock file and listens on a Unix socket, both named by the identifier in
// the user's runtime folder; a later launch finds the lock busy, tells the
// first one through the socket to show itself and ends. Only processes of
// the same user are listened to.
// claim() may be called from any thread; a Primary's callback runs on the
// instance's own listening thread, so it must only post work elsewhere.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace molvex::instance {

// The folder for the lock and socket: $XDG_RUNTIME_DIR when it is set and
// absolute, else "/tmp/molvex-<uid>" (created 0700). Either must be a real
// folder of this user that no one else may write to.
Result<std::string> runtimeDir();

class Primary {
 public:
  ~Primary();
  Primary(const Primary&) = delete;
  Primary& operator=(const Primary&) = delete;

  // Starts answering later launches; each hand-over calls onSecondLaunch
  // once on the listening thread. Launches that arrived before start() wait
  // in the socket's queue. Call at most once.
  void start(std::function<void()> onSecondLaunch);

  const std::string& socketPath() const { return socketPath_; }

  struct Impl;

 private:
  friend Result<std::unique_ptr<Primary>> claimIn(const std::string&, const std::string&);
  explicit Primary(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::string socketPath_;
};

// Becomes the process of identifier in dir, or hands over to the process
// that already is: then the result is a null pointer, and that process has
// been asked to show itself. Identifiers are 1-100 characters of letters,
// digits, "." "_" "-". Fails when the folder is unusable, or when a running
// process holds the lock but does not answer within 20 s.
Result<std::unique_ptr<Primary>> claimIn(const std::string& dir, const std::string& identifier);

// claimIn(runtimeDir(), identifier).
Result<std::unique_ptr<Primary>> claim(const std::string& identifier);

}  // namespace molvex::instance
