// The production proxy password store against a real gnome-keyring-daemon
// on a private session bus. The test re-runs itself inside
// dbus-run-session with a private home, so the user's own keyring is never
// touched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/process.h"
#include "pelorin/proxy_secrets.h"
#include "support/tempdir.h"

extern char** environ;

namespace molvex::pelorin {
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

std::string selfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(SystemProxySecretStoreTest, RealKeyringInAPrivateSession) {
  if (std::getenv("MOLVEX_KEYRING_SESSION")) GTEST_SKIP() << "the outer half runs only outside the session";
  for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"})
    if (!onPath(tool)) GTEST_SKIP() << tool << " is not installed";
  test::TempDir home;
  ASSERT_EQ(::mkdir((home.path() + "/run").c_str(), 0700), 0);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v(*e);
    if (v.starts_with("HOME=") || v.starts_with("XDG_") || v.starts_with("DBUS_SESSION_BUS_ADDRESS=")) continue;
    env.push_back(v);
  }
  env.push_back("HOME=" + home.path());
  env.push_back("XDG_RUNTIME_DIR=" + home.path() + "/run");
  env.push_back("XDG_DATA_HOME=" + home.path() + "/data");
  env.push_back("MOLVEX_KEYRING_SESSION=1");
  Context ctx = Context::background().withTimeout(std::chrono::seconds(120));
  auto r = runProcess(ctx,
                      {"dbus-run-session", "--", selfPath(), "--gtest_filter=SystemProxySecretStoreTest.InSession"},
                      {.env = env});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->success()) << r->out << r->err;
  EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
}

TEST(SystemProxySecretStoreTest, InSession) {
  if (!std::getenv("MOLVEX_KEYRING_SESSION")) GTEST_SKIP() << "runs inside the private session only";
  Context ctx = Context::background().withTimeout(std::chrono::seconds(30));
  auto daemon = runProcess(ctx, {"gnome-keyring-daemon", "--unlock", "--components=secrets"},
                           {.stdinData = "molvex-test-password"});
  ASSERT_TRUE(daemon.has_value()) << daemon.error().text();
  ASSERT_TRUE(daemon->success()) << daemon->err;

  ProxySecretStore store = systemProxySecretStore();
  const std::string account = std::string(52, 'K');
  auto missing = store.get(account);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(errProxySecretMissing)) << missing.error().text();

  ASSERT_TRUE(store.put(account, "first").has_value());
  ASSERT_TRUE(store.put(account, "second").has_value());  // replaced in place
  EXPECT_EQ(*store.get(account), "second");

  // The item: the product's service and the account, as secret-tool sees it.
  auto lookup = runProcess(ctx, {"secret-tool", "lookup", "service", MOLVEX_BUILT_KEYCHAIN_SERVICE, "account", account});
  ASSERT_TRUE(lookup.has_value());
  EXPECT_EQ(lookup->out, "second");

  std::string longest(kProxyPasswordLimit, 'z');
  longest[7] = '\0';
  ASSERT_TRUE(store.put(account, longest).has_value());
  EXPECT_EQ(*store.get(account), longest);
  EXPECT_TRUE(store.put(account, longest + "z").error().is(errProxySecretTooLong));
  ASSERT_TRUE(store.put(account, "").has_value());
  EXPECT_EQ(*store.get(account), "");

  ASSERT_TRUE(store.remove(account).has_value());
  ASSERT_TRUE(store.remove(account).has_value());  // missing is success
  EXPECT_TRUE(store.get(account).error().is(errProxySecretMissing));
}

TEST(SystemProxySecretStoreTest, NoSessionBusMeansNoStore) {
  if (std::getenv("MOLVEX_KEYRING_SESSION")) GTEST_SKIP() << "outside the private session only";
  // A bus address that leads nowhere, in a child so this process keeps its own.
  if (std::getenv("MOLVEX_NO_BUS_CHILD")) {
    auto r = systemProxySecretStore().get(std::string(52, 'K'));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(errProxySecretUnavailable)) << r.error().text();
    return;
  }
  test::TempDir home;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v(*e);
    if (v.starts_with("DBUS_SESSION_BUS_ADDRESS=") || v.starts_with("XDG_RUNTIME_DIR=") || v.starts_with("HOME="))
      continue;
    env.push_back(v);
  }
  env.push_back("HOME=" + home.path());
  env.push_back("XDG_RUNTIME_DIR=" + home.path());
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + home.path() + "/no-bus");
  env.push_back("MOLVEX_NO_BUS_CHILD=1");
  auto r = runProcess(Context::background().withTimeout(std::chrono::seconds(60)),
                      {selfPath(), "--gtest_filter=SystemProxySecretStoreTest.NoSessionBusMeansNoStore"}, {.env = env});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->success()) << r->out << r->err;
  EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
}

}  // namespace
}  // namespace molvex::pelorin
