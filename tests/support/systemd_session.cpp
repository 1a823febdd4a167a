/*
 * Drives a systemd user manager through systemctl and turns its answers into test results. The
 * state of the session comes in through environment variables, and startSessionManager rewrites
 * MOLVEX_SYSTEMD_MANAGER_PID, so sessionManagerPid follows a restart. Commands get 30 seconds
 * apiece from bounded(), while waiting for a state goes through eventually(). ReadOnlyFolder
 * stands apart and works with mount and umount.
 */
#include "support/systemd_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/path.h"

namespace molvex::test {

namespace {

Context bounded() { return Context::background().withTimeout(std::chrono::seconds(30)); }

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

}  // namespace

std::string systemdSessionUnavailable() {
  const char* state = std::getenv("MOLVEX_SYSTEMD_SESSION");
  if (state && std::string(state) == "1") return "";
  if (state && std::string(state) == "unavailable") {
    const char* why = std::getenv("MOLVEX_SYSTEMD_SESSION_WHY");
    return std::string("no private systemd user manager here: ") + (why ? why : "unknown");
  }
  return "runs only under tests/support/systemd_user_session.sh";
}

ProcessResult userSystemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl", "--user"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = runProcess(bounded(), argv);
  // Only a command that could not be run fails the test here; a non-zero exit status is left for
  // the caller to look at.
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : ProcessResult{};
}

std::string unitProperty(const std::string& unit, const std::string& name) {
  return firstLine(userSystemctl({"show", unit, "-p", name, "--value"}).out);
}

bool timerQuietSinceStart(const std::string& timer) {
  // A query that could not run gives an empty string, which is not "0", so the answer is then
  // false.
  const std::string fired = unitProperty(timer, "LastTriggerUSecMonotonic");
  const std::string monotonic = unitProperty(timer, "TimersMonotonic");
  EXPECT_EQ(fired, "0") << timer;
  EXPECT_EQ(monotonic.find("OnStartupUSec"), std::string::npos) << timer;
  return fired == "0" && monotonic.find("OnStartupUSec") == std::string::npos;
}

std::string sessionUnitFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  return path::join({config ? config : "", "systemd", "user"});
}

int sessionManagerPid() {
  const char* pid = std::getenv("MOLVEX_SYSTEMD_MANAGER_PID");
  return pid ? std::atoi(pid) : 0;
}

bool processEnded(int pid, std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        // The state follows the name in parentheses, and the name may hold a ')' itself, hence the
        // last one: in "42 (a) b) Z 1" it leads to the Z two places on.
        size_t close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
      },
      limit);
}

int startSessionManager() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime) {
    ADD_FAILURE() << "no runtime folder";
    return 0;
  }
  // The shell leaves the manager behind; the namespace's end takes it.
  const std::string pidFile = std::string(runtime) + "/manager.pid";
  // The pid file is the script's $1, as "sh" takes $0. With its output sent to a log, the manager
  // does not keep this command's output open after the shell has ended.
  auto started = runProcess(
      bounded(),
      {"/bin/sh", "-c", "/lib/systemd/systemd --user </dev/null >\"$1.log\" 2>&1 & echo $! >\"$1\"", "sh", pidFile});
  if (!started || !started->success()) {
    ADD_FAILURE() << "the user manager did not start";
    return 0;
  }
  std::ifstream in(pidFile);
  int pid = 0;
  in >> pid;
  bool up = eventually([] {
    auto r = runProcess(bounded(), {"systemctl", "--user", "is-system-running"});
    // A prefix test because of the line end; "degraded" does not count as up.
    return r && r->out.starts_with("running");
  });
  if (!up || pid <= 0) {
    ADD_FAILURE() << "the user manager did not come up";
    return 0;
  }
  ::setenv("MOLVEX_SYSTEMD_MANAGER_PID", std::to_string(pid).c_str(), 1);
  return pid;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One last look after the deadline, so a limit of 0 still asks once.
  return done();
}

ReadOnlyFolder::ReadOnlyFolder(std::string folder) : folder_(std::move(folder)) {
  auto bind = runProcess(bounded(), {"mount", "--bind", folder_, folder_});
  if (!bind || !bind->success()) {
    ADD_FAILURE() << "bind mount of " << folder_ << ": " << (bind ? bind->err : bind.error().text());
    return;
  }
  // A step of its own, as the kernel ignores the read-only flag while it makes a bind mount; the
  // remount sets it for this mount alone.
  auto ro = runProcess(bounded(), {"mount", "-o", "remount,ro,bind", folder_});
  ok_ = ro && ro->success();
  if (!ok_) ADD_FAILURE() << "read-only remount of " << folder_ << ": " << (ro ? ro->err : ro.error().text());
}

ReadOnlyFolder::~ReadOnlyFolder() {
  auto r = runProcess(bounded(), {"umount", folder_});
  if (!r || !r->success()) ADD_FAILURE() << "umount " << folder_;
}

}  // namespace molvex::test
