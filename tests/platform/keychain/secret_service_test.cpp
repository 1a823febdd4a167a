// The Secret Service keychain against a real gnome-keyring-daemon on a
// private session bus. The test re-runs itself inside dbus-run-session with
// a private home, so the user's own keyring is never touched.
#include "platform/keychain/secret_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/fs/fs.h"
#include "base/process.h"
#include "storage/app.h"
#include "storage/detail/core.h"
#include "support/keyring_session.h"
#include "support/tempdir.h"

extern char** environ;

namespace molvex::keychain {
namespace {

// The inner test is picked by its full name as a string, so renaming it means changing this string
// too.
TEST(SecretServiceTest, RealKeyringInAPrivateSession) { test::runInKeyringSession("SecretServiceTest.InSession"); }

TEST(SecretServiceTest, InSession) {
  // In a plain run of the whole test program this body is skipped; it goes on only when started
  // again inside the private session.
  if (!test::inKeyringSession()) GTEST_SKIP() << "runs inside the private session only";
  ASSERT_TRUE(test::startKeyringDaemon());
  Context ctx = Context::background().withTimeout(std::chrono::seconds(30));

  // The contract of the interface.
  auto kc = newSecretServiceKeychain();
  ItemKey key{"/contract/root", "archiveAccessCode", ""};
  // The result has two layers: the outer one says whether the keyring could be asked, the inner
  // one whether the item exists. A missing item is therefore a success with nothing in it, and
  // reading a value takes two dereferences.
  auto none = kc->get(key);
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(kc->set(key, "first").has_value());
  // Setting the same key again replaces the value instead of failing or adding a second item.
  ASSERT_TRUE(kc->set(key, "second").has_value());
  EXPECT_EQ(**kc->get(key), "second");
  // Same root but another member and profile: neither writing this item nor removing the other may
  // disturb its neighbour.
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
  auto app = storage::newApp(root);
  storage::withEdition(*app, "archive");
  storage::Settings in = *app->GetSettings();
  in.ArchiveServer = "lab.example.com";
  in.ArchiveAccessCode = "real-keyring-code";
  auto saved = app->SaveSettings(in);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  // The caller learns from this flag that a code is stored.
  EXPECT_TRUE(saved->ArchiveKeyStored);

  std::string file = test::readTestFile(root + "/settings.json");
  // The code must not reach the settings file in plain text.
  EXPECT_EQ(file.find("real-keyring-code"), std::string::npos);
  // secret-tool reads the keyring as a separate client, so this pins the attributes an item is
  // stored under: root, member and profile. An empty profile is still written as an attribute.
  // Changing the names or values would leave items already stored out of reach.
  auto lookup = runProcess(ctx, {"secret-tool", "lookup", "root", root, "member", "archiveAccessCode", "profile", ""});
  ASSERT_TRUE(lookup.has_value());
  EXPECT_EQ(lookup->out, "real-keyring-code");

  // A new App on the same root has not been handed the code, so it must come from the keyring.
  auto again = storage::newApp(root);
  storage::withEdition(*again, "archive");
  EXPECT_EQ(coreOf(*again).readSettings()->ArchiveAccessCode, "real-keyring-code");
  EXPECT_TRUE(again->GetSettings()->ArchiveKeyStored);

  // Dropping the code removes the item.
  storage::Settings drop = *again->GetSettings();
  // Only the server changes here, and that alone makes the save remove the code stored for the
  // former server.
  drop.ArchiveServer = "other.example.com";
  ASSERT_TRUE(again->SaveSettings(drop).has_value());
  auto gone = runProcess(ctx, {"secret-tool", "lookup", "root", root, "member", "archiveAccessCode", "profile", ""});
  ASSERT_TRUE(gone.has_value());
  // The lookup itself still runs; empty output is how it shows that no item matches.
  EXPECT_EQ(gone->out, "");

  // A storage root whose name is not valid UTF-8 stores and reads its
  // secrets; its item never meets the one of a valid root spelt like its
  // escaped form.
  const std::string odd = dir.path() + "/Molvex\xff\xfeStorage";
  const std::string spelt = dir.path() + "/Molvex%FF%FEStorage";
  EXPECT_EQ(rootAttribute("/p/Хранилище"), "/p/Хранилище");
  // A root that is not valid UTF-8 is escaped and marked with a leading "%": the space becomes
  // %20, "%" becomes %25 and the byte 0xff becomes %FF, while slashes and letters stay. An
  // absolute path starts with "/", so an unescaped one can't equal an escaped one.
  EXPECT_EQ(rootAttribute("/p/a b%\xff"), "%/p/a%20b%25%FF");
  // Stored before the odd root saves its own code, so that a clash of the two names would
  // overwrite it and show in the last check.
  ASSERT_TRUE(kc->set({spelt, "archiveAccessCode", ""}, "valid-root-code").has_value());
  auto oddApp = storage::newApp(odd);
  storage::withEdition(*oddApp, "archive");
  storage::Settings oddIn = *oddApp->GetSettings();
  oddIn.ArchiveServer = "lab.example.com";
  oddIn.ArchiveAccessCode = "odd-root-code";
  auto oddSaved = oddApp->SaveSettings(oddIn);
  ASSERT_TRUE(oddSaved.has_value()) << oddSaved.error().text();
  EXPECT_TRUE(oddSaved->ArchiveKeyStored);
  auto oddAgain = storage::newApp(odd);
  storage::withEdition(*oddAgain, "archive");
  EXPECT_EQ(coreOf(*oddAgain).readSettings()->ArchiveAccessCode, "odd-root-code");
  auto oddLookup = runProcess(
      ctx, {"secret-tool", "lookup", "root", rootAttribute(odd), "member", "archiveAccessCode", "profile", ""});
  ASSERT_TRUE(oddLookup.has_value());
  EXPECT_EQ(oddLookup->out, "odd-root-code");
  EXPECT_EQ(**kc->get({spelt, "archiveAccessCode", ""}), "valid-root-code");
}

TEST(SecretServiceTest, BackupCodesInAPrivateSession) {
  test::runInKeyringSession("SecretServiceTest.BackupCodesInSession");
}

// The backup page saves its profiles without the codes it never sees: the
// stored codes stay in the keyring.
TEST(SecretServiceTest, BackupCodesInSession) {
  if (!test::inKeyringSession()) GTEST_SKIP() << "runs inside the private session only";
  ASSERT_TRUE(test::startKeyringDaemon());
  Context ctx = Context::background().withTimeout(std::chrono::seconds(30));
  test::TempDir dir;
  std::string root = dir.path() + "/MolvexStorage";
  auto app = storage::newApp(root);
  storage::withEdition(*app, "backup");
  storage::Settings in = *app->GetSettings();
  // The codes differ, so a mix-up between profiles would show in the lookups.
  const std::vector<std::pair<std::string, std::string>> profiles = {{"default", std::string(64, 'a')},
                                                                     {"office", std::string(64, 'b')}};
  for (const auto& [id, code] : profiles) {
    storage::BackupProfile p;
    p.ID = id;
    p.ServerURL = "https://" + id + ".example.com";
    p.OutputDir = "/copies-" + id;
    p.AccessCode = code;
    in.BackupProfiles.push_back(p);
  }
  ASSERT_TRUE(app->SaveSettings(in).has_value());

  // What the page sends back: the public view, key fields left empty.
  storage::Settings form = *app->GetSettings();
  // The premise of the test: the public view carries no codes. Saving it back unchanged must treat
  // an empty code as "keep the stored one", not as a removal.
  for (const auto& p : form.BackupProfiles) ASSERT_EQ(p.AccessCode, "");
  auto saved = app->SaveSettings(form);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  for (const auto& p : saved->BackupProfiles) EXPECT_TRUE(p.KeyStored) << p.ID;

  for (const auto& [id, code] : profiles) {
    // Here the profile attribute holds the profile's ID, which keeps the two codes apart under one
    // root and member.
    auto lookup = runProcess(ctx, {"secret-tool", "lookup", "root", root, "member", "accessCode", "profile", id});
    ASSERT_TRUE(lookup.has_value());
    EXPECT_EQ(lookup->out, code) << id;
  }
  auto again = storage::newApp(root);
  storage::withEdition(*again, "backup");
  auto read = coreOf(*again).readSettings();
  ASSERT_TRUE(read.has_value());
  // The size is asserted first because the next line indexes the second profile.
  ASSERT_EQ(read->BackupProfiles.size(), 2u);
  EXPECT_EQ(read->BackupProfiles[1].AccessCode, std::string(64, 'b'));
}

}  // namespace
}  // namespace molvex::keychain
