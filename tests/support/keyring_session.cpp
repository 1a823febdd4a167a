/*
 * Runs one test a second time in a child copy of the same binary, under dbus-run-session, and
 * takes over its verdict. runInKeyringSession checks for the tools, builds an environment around a
 * temporary home and adds MOLVEX_KEYRING_SESSION; inKeyringSession looks for that variable, which
 * is how the child knows that it is the inner half. startKeyringDaemon is for that half.
 */
#include "support/keyring_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/process.h"
#include "support/tempdir.h"

extern char** environ;

namespace molvex::test {

namespace {

bool onPath(const std::string& name) {
  const char* p = std::getenv("PATH");
  std::string all = p ? p : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(':', start);
    std::string dir = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool inKeyringSession() { return std::getenv("MOLVEX_KEYRING_SESSION") != nullptr; }

std::string selfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void runInKeyringSession(const std::string& filter) {
  if (inKeyringSession()) GTEST_SKIP() << "the outer half runs only outside the session";
  for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"})
    if (!onPath(tool)) GTEST_SKIP() << tool << " is not installed";
  TempDir home;
  ASSERT_EQ(::mkdir((home.path() + "/run").c_str(), 0700), 0);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v(*e);
    // The old values have to go before the new ones are appended: getenv takes the first match, so
    // a HOME left in would win over the private one.
    if (v.starts_with("HOME=") || v.starts_with("XDG_") || v.starts_with("DBUS_SESSION_BUS_ADDRESS=")) continue;
    env.push_back(v);
  }
  env.push_back("HOME=" + home.path());
  env.push_back("XDG_RUNTIME_DIR=" + home.path() + "/run");
  env.push_back("XDG_DATA_HOME=" + home.path() + "/data");
  env.push_back("MOLVEX_KEYRING_SESSION=1");
  Context ctx = Context::background().withTimeout(std::chrono::seconds(120));
  auto r = runProcess(ctx, {"dbus-run-session", "--", selfPath(), "--gtest_filter=" + filter}, {.env = env});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->success()) << r->out << r->err;
  // The exit status alone is not enough: gtest also exits with 0 when the filter matches nothing
  // or the test skips itself, so one test must be reported as passed.
  EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
}

bool startKeyringDaemon() {
  Context ctx = Context::background().withTimeout(std::chrono::seconds(30));
  // --unlock takes the password from standard input.
  auto daemon = runProcess(ctx, {"gnome-keyring-daemon", "--unlock", "--components=secrets"},
                           {.stdinData = "molvex-test-password"});
  if (!daemon) {
    ADD_FAILURE() << daemon.error().text();
    return false;
  }
  if (!daemon->success()) {
    ADD_FAILURE() << daemon->err;
    return false;
  }
  return true;
}

}  // namespace molvex::test
