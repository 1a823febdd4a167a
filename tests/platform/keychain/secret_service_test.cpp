// The Secret Service keychain against a real gnome-keyring-daemon on a
// private session bus. The test re-runs itself inside dbus-run-session with
// a private home, so the user's own keyring is never touched.
#include "platform/keychain/secret_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/fs.h"
#include "base/process.h"
#include "storage/app.h"
#include "support/tempdir.h"

extern char** environ;

namespace molvex::keychain {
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

TEST(SecretServiceTest, RealKeyringInAPrivateSession) {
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
  auto r = runProcess(ctx, {"dbus-run-session", "--", selfPath(), "--gtest_filter=SecretServiceTest.InSession"},
                      {.env = env});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->success()) << r->out << r->err;
  EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
}

TEST(SecretServiceTest, InSession) {
  if (!std::getenv("MOLVEX_KEYRING_SESSION")) GTEST_SKIP() << "runs inside the private session only";
  Context ctx = Context::background().withTimeout(std::chrono::seconds(30));
  auto daemon = runProcess(ctx, {"gnome-keyring-daemon", "--unlock", "--components=secrets"},
                           {.stdinData = "molvex-test-password"});
  ASSERT_TRUE(daemon.has_value()) << daemon.error().text();
  ASSERT_TRUE(daemon->success()) << daemon->err;

  // The contract of the interface.
  auto kc = newSecretServiceKeychain();
  ItemKey key{"/contract/root", "archiveAccessCode", ""};
  auto none = kc->get(key);
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(kc->set(key, "first").has_value());
  ASSERT_TRUE(kc->set(key, "second").has_value());
  EXPECT_EQ(**kc->get(key), "second");
  ItemKey profileKey{"/contract/root", "accessCode", "p1"};
  ASSERT_TRUE(kc->set(profileKey, "profile-code").has_value());
  EXPECT_EQ(**kc->get(key), "second");
  ASSERT_TRUE(kc->remove(key).has_value());
  ASSERT_TRUE(kc->remove(key).has_value());  // missing is success
  EXPECT_FALSE(kc->get(key)->has_value());
  EXPECT_EQ(**kc->get(profileKey), "profile-code");

  // The settings through the real keychain.
  test::TempDir dir;
  std::string root = dir.path() + "/MolvexStorage";
  auto app = storage::New(root);
  storage::WithEdition(*app, "archive");
  storage::Settings in = *app->GetSettings();
  in.ArchiveServer = "lab.example.com";
  in.ArchiveAccessCode = "real-keyring-code";
  auto saved = app->SaveSettings(in);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_TRUE(saved->ArchiveKeyStored);

  std::string file = test::readTestFile(root + "/settings.json");
  EXPECT_EQ(file.find("real-keyring-code"), std::string::npos);
  auto lookup = runProcess(ctx, {"secret-tool", "lookup", "root", root, "member", "archiveAccessCode", "profile", ""});
  ASSERT_TRUE(lookup.has_value());
  EXPECT_EQ(lookup->out, "real-keyring-code");

  auto again = storage::New(root);
  storage::WithEdition(*again, "archive");
  EXPECT_EQ(again->readSettings()->ArchiveAccessCode, "real-keyring-code");
  EXPECT_TRUE(again->GetSettings()->ArchiveKeyStored);

  // Dropping the code removes the item.
  storage::Settings drop = *again->GetSettings();
  drop.ArchiveServer = "other.example.com";
  ASSERT_TRUE(again->SaveSettings(drop).has_value());
  auto gone = runProcess(ctx, {"secret-tool", "lookup", "root", root, "member", "archiveAccessCode", "profile", ""});
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->out, "");
}

}  // namespace
}  // namespace molvex::keychain
