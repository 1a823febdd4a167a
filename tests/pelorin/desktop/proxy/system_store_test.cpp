// The production proxy password store against a real gnome-keyring-daemon
// on a private session bus. The test re-runs itself inside
// dbus-run-session with a private home, so the user's own keyring is never
// touched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/process.h"
#include "pelorin/desktop/proxy_secrets.h"
#include "support/keyring_session.h"
#include "support/tempdir.h"

extern char** environ;

namespace molvex::pelorin {
namespace {

TEST(SystemProxySecretStoreTest, RealKeyringInAPrivateSession) {
  test::runInKeyringSession("SystemProxySecretStoreTest.InSession");
}

TEST(SystemProxySecretStoreTest, InSession) {
  if (!test::inKeyringSession()) GTEST_SKIP() << "runs inside the private session only";
  ASSERT_TRUE(test::startKeyringDaemon());
  Context ctx = Context::background().withTimeout(std::chrono::seconds(30));

  ProxySecretStore store = systemProxySecretStore();
  const std::string account = std::string(52, 'K');
  auto missing = store.get(account);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(errProxySecretMissing)) << missing.error().text();

  ASSERT_TRUE(store.put(account, "first").has_value());
  ASSERT_TRUE(store.put(account, "second").has_value());  // replaced in place
  EXPECT_EQ(*store.get(account), "second");

  // The item: the product's service and the account, as secret-tool sees it.
  auto lookup =
      runProcess(ctx, {"secret-tool", "lookup", "service", MOLVEX_BUILT_KEYCHAIN_SERVICE, "account", account});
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
                      {test::selfPath(), "--gtest_filter=SystemProxySecretStoreTest.NoSessionBusMeansNoStore"},
                      {.env = env});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->success()) << r->out << r->err;
  EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
}

}  // namespace
}  // namespace molvex::pelorin
