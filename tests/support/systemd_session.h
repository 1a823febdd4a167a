// The inner side of tests run beside a real systemd user manager: the test
// program is started by systemd_user_session.sh (its ctest registration
// does that), which made the manager in a private namespace. Helpers here
// ask the manager through systemctl and wait, bounded, for what it does.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/process.h"

namespace molvex::test {

// Empty when the manager runs; else why the tests skip.
std::string systemdSessionUnavailable();

// Skips the calling test outside a running session.
#define MOLVEX_NEED_SYSTEMD_SESSION()                                                              \
  do {                                                                                             \
    if (auto why = ::molvex::test::systemdSessionUnavailable(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

// "systemctl --user" with args; a start failure fails the test.
ProcessResult userSystemctl(const std::vector<std::string>& args);
// The value of one property of a unit ("show -p NAME --value").
std::string unitProperty(const std::string& unit, const std::string& name);
// The timer has not fired since it last started, and holds no trigger
// that fires at its start: so no run can follow from that start. Exact,
// with no waiting.
bool timerQuietSinceStart(const std::string& timer);

// The user unit folder of the session's manager.
std::string sessionUnitFolder();

// The manager's process id (to stop or freeze it); after
// startSessionManager() the new one's.
int sessionManagerPid();

// Waits until the process has ended (a zombie counts, as nobody here reaps
// the manager); false on time-out.
bool processEnded(int pid, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Starts a new user manager in the session, as the next login would, once
// the earlier one has ended; waits until it runs. Its id, or 0 when it did
// not come up (the reason is a test failure).
int startSessionManager();

// Polls until done() holds or limit passes; false on time-out.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));

// Makes folder read-only for everyone, root included (a read-only bind
// mount inside the test's private namespace); undone by the destructor.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::string folder);
  ~ReadOnlyFolder();
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string folder_;
  bool ok_ = false;
};

}  // namespace molvex::test
