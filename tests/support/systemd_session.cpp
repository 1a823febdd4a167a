#include "support/systemd_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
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
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : ProcessResult{};
}

std::string unitProperty(const std::string& unit, const std::string& name) {
  return firstLine(userSystemctl({"show", unit, "-p", name, "--value"}).out);
}

std::string sessionUnitFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  return path::join({config ? config : "", "systemd", "user"});
}

int sessionManagerPid() {
  const char* pid = std::getenv("MOLVEX_SYSTEMD_MANAGER_PID");
  return pid ? std::atoi(pid) : 0;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

ReadOnlyFolder::ReadOnlyFolder(std::string folder) : folder_(std::move(folder)) {
  auto bind = runProcess(bounded(), {"mount", "--bind", folder_, folder_});
  if (!bind || !bind->success()) {
    ADD_FAILURE() << "bind mount of " << folder_ << ": " << (bind ? bind->err : bind.error().text());
    return;
  }
  auto ro = runProcess(bounded(), {"mount", "-o", "remount,ro,bind", folder_});
  ok_ = ro && ro->success();
  if (!ok_) ADD_FAILURE() << "read-only remount of " << folder_ << ": " << (ro ? ro->err : ro.error().text());
}

ReadOnlyFolder::~ReadOnlyFolder() {
  auto r = runProcess(bounded(), {"umount", folder_});
  if (!r || !r->success()) ADD_FAILURE() << "umount " << folder_;
}

}  // namespace molvex::test
