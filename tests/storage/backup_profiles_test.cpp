// The save's rules for backup profiles, the share fields and the setup-key
// calls of the settings page.
#include <gtest/gtest.h>

#include <regex>

#include "backup/messages.h"
#include "base/process.h"
#include "fakes/setup_keys.h"
#include "platform/fs/fs.h"
#include "storage/backup_profiles.h"
#include "storage/messages.h"
#include "storage_fixture.h"
#include "support/keyring_session.h"
#include "support/tempdir.h"

namespace molvex::storage {
namespace {

// The parentheses matter: they give 64 copies of the letter, whereas braces would make a string of
// two characters. Sixty-four hexadecimal digits are a form of code that a save accepts as it is.
const std::string kCodeA(64, 'a');
const std::string kCodeB(64, 'b');

// Sets the four fields most cases need and leaves the rest at their defaults; a case that needs a
// time or a share login sets it afterwards.
BackupProfile profile(std::string id, std::string server, std::string folder, std::string code = "") {
  BackupProfile p;
  p.ID = std::move(id);
  p.ServerURL = std::move(server);
  p.OutputDir = std::move(folder);
  p.AccessCode = std::move(code);
  return p;
}

class BackupProfilesTest : public ::testing::Test {
 protected:
  StorageEnv env;
  std::unique_ptr<App> app = env.make("backup");

  // Starts from the current settings so that the save changes the profiles alone. The flag marks
  // the list as sent by the caller; SingleProfileMembersChangeThePrimaryProfile covers a save
  // without it.
  Result<Settings> save(std::vector<BackupProfile> profiles) {
    Settings in = *app->GetSettings();
    in.BackupProfiles = std::move(profiles);
    in.backupProfilesPresent = true;
    return app->SaveSettings(in);
  }
  // An unreadable file gives an empty text, so a test that looks for the absence of something
  // should also look for something present.
  std::string fileText() {
    auto t = fs::readFile(env.settingsFile());
    return t ? *t : "";
  }
};

TEST_F(BackupProfilesTest, SavesFollowTheProfileRules) {
  // Profiles are numbered from 1 in the messages, so the first element of the list is profile 1.
  const std::string wrap1 = "резервное копирование, профиль 1: ";
  struct Case {
    const char* name;
    std::vector<BackupProfile> profiles;
    std::string error;
  };
  // The builder has no parameter for these fields, so three otherwise valid profiles are each
  // spoilt in one place: an hour of one digit, a login and a password for a local folder.
  BackupProfile early = profile("x", "https://a.example.com", "/srv/a", kCodeA);
  early.ScheduleTime = "3:00";
  BackupProfile login = profile("x", "https://a.example.com", "/srv/a", kCodeA);
  login.NetworkLogin = "user";
  BackupProfile password = profile("x", "https://a.example.com", "/srv/a", kCodeA);
  password.NetworkPassword = "secret";
  // Errors about a single profile carry its number, while those about an id or about two folders
  // stand without one. The rows with control characters use a full path and a valid code, so
  // nothing else in them can be refused. In "\x01pies" the escape ends before the p, which is not
  // a hexadecimal digit.
  const std::vector<Case> cases = {
      {"one-digit hour", {early}, wrap1 + "укажите время резервного копирования в формате ЧЧ:ММ"},
      {"capital in the id",
       {profile("Abc", "https://a.example.com", "/srv/a")},
       "некорректный идентификатор профиля резервного копирования"},
      {"id twice",
       {profile("x", "https://a.example.com", "/srv/a"), profile("x", "https://b.example.com", "/srv/b")},
       "повторяется идентификатор профиля резервного копирования"},
      {"relative folder",
       {profile("x", "https://a.example.com", "copies")},
       wrap1 + "укажите полный путь к папке резервного копирования"},
      {"control character in a full path",
       {profile("x", "https://a.example.com", "/srv/co\x01pies", kCodeA)},
       wrap1 + "путь к папке резервного копирования содержит управляющий символ"},
      {"line break inside a full path",
       {profile("x", "https://a.example.com", "/srv/co\npies", kCodeA)},
       wrap1 + "путь к папке резервного копирования содержит управляющий символ"},
      {"share path",
       {profile("x", "https://a.example.com", "\\\\files\\copies", kCodeA)},
       wrap1 + "укажите полный путь к папке резервного копирования"},
      {"login for a local folder", {login}, wrap1 + "учётные данные SMB доступны только для сетевой папки UNC"},
      {"password for a local folder", {password}, wrap1 + "учётные данные SMB доступны только для сетевой папки UNC"},
      {"bad server",
       {profile("x", "https://user:pw@a.example.com", "/srv/a")},
       wrap1 + "укажите домен или HTTP-адрес Molvex без логина и пароля"},
      {"code of another form",
       {profile("x", "https://a.example.com", "/srv/a", "not-a-key")},
       wrap1 + "некорректный ключ конфигурации Rendix Sync"},
      {"nested folders",
       {profile("x", "https://a.example.com", "/srv/a", kCodeA),
        profile("y", "https://b.example.com", "/srv/a/inner", kCodeB)},
       "папки разных профилей резервного копирования не должны совпадать или находиться одна внутри другой"},
      {"the second profile is numbered",
       {profile("x", "https://a.example.com", "/srv/a"), profile("y", "https://b.example.com", "rel")},
       "резервное копирование, профиль 2: укажите полный путь к папке резервного копирования"},
  };
  // A good save first, so that a refused one has a file and a stored code it could damage.
  ASSERT_TRUE(save({profile("default", "https://a.example.com", "/srv/kept", kCodeA)}));
  const std::string before = fileText();
  const auto items = env.keychain->items();
  for (const Case& c : cases) {
    // Since a refused save must change nothing, the cases need no reset between them, and each is
    // compared with the same starting state.
    auto r = save(c.profiles);
    EXPECT_EQ(errText(r), c.error) << c.name;
    EXPECT_EQ(fileText(), before) << c.name;
    EXPECT_EQ(env.keychain->items(), items) << c.name;
  }
}

TEST_F(BackupProfilesTest, SavedProfilesAreNormalised) {
  // No id, a host without a scheme and in capitals, and a folder with spaces around it and doubled
  // and trailing slashes: what a form may send and a save must tidy up.
  BackupProfile unnamed = profile("", "A.example.com", "  //srv/copies/  ", kCodeB);
  // The two folders end as /srv/Copies and /srv/copies. They differ in letter case alone and are
  // accepted together, so the check for overlapping folders tells case apart here.
  auto saved = save({profile("default", "https://a.example.com", "/srv/Copies/../Copies/", kCodeA), unnamed});
  ASSERT_TRUE(saved) << saved.error().text();
  ASSERT_EQ(saved->BackupProfiles.size(), 2u);
  EXPECT_EQ(saved->BackupProfiles[0].OutputDir, "/srv/Copies");
  EXPECT_EQ(saved->BackupProfiles[0].ScheduleTime, "03:00");
  const BackupProfile& second = saved->BackupProfiles[1];
  EXPECT_EQ(second.OutputDir, "/srv/copies");
  EXPECT_EQ(second.ServerURL, "https://a.example.com");
  // A blank id is replaced by a generated one. It has no capitals, so it passes the id rule that
  // refuses "Abc" when the page sends it back.
  EXPECT_TRUE(std::regex_match(second.ID, std::regex("[a-z2-7]{26}"))) << second.ID;
  EXPECT_TRUE(second.KeyStored);
  // The single-profile members mirror the first profile of the list.
  EXPECT_EQ(saved->BackupServer, "https://a.example.com");
  EXPECT_EQ(saved->BackupDestination, "/srv/Copies");
  // Stored: the flags, never a code.
  const std::string text = fileText();
  EXPECT_EQ(text.find(kCodeA), std::string::npos);
  EXPECT_EQ(text.find(kCodeB), std::string::npos);
  // Makes sure the text was really read: the two searches above would also succeed on an empty
  // string.
  EXPECT_NE(text.find("\"keyStored\": true"), std::string::npos);

  // The page sends no codes: the same server in other letter case keeps the
  // stored one, another server drops it.
  Settings form = *app->GetSettings();
  form.BackupProfiles[0].ServerURL = "https://A.EXAMPLE.com";
  // A blank time is filled in with 03:00 and not refused, unlike a malformed one such as 3:00.
  form.BackupProfiles[0].ScheduleTime = "";
  form.BackupProfiles[1].ServerURL = "https://other.example.com";
  auto again = app->SaveSettings(form);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->BackupProfiles[0].KeyStored);
  EXPECT_EQ(again->BackupProfiles[0].ScheduleTime, "03:00");
  EXPECT_FALSE(again->BackupProfiles[1].KeyStored);
  EXPECT_EQ(again->BackupProfiles[1].ID, second.ID);
  // Reads through the core, which fills in the stored codes, so that the test sees what a run
  // would use and not just the flags shown to the page.
  auto read = coreOf(*app).readSettings();
  EXPECT_EQ(read->BackupProfiles[0].AccessCode, kCodeA);
  EXPECT_EQ(read->BackupProfiles[1].AccessCode, "");
  // Two codes were stored and one is left: the code of the profile that changed its server has
  // gone from the keychain too, not just lost its flag.
  EXPECT_EQ(env.keychain->items().size(), 1u);
}

// Only the single-profile members: the primary profile changes in place.
TEST_F(BackupProfilesTest, SingleProfileMembersChangeThePrimaryProfile) {
  // An id other than "default" and a time other than 03:00, so that a save which rebuilt the
  // profile from defaults would show.
  BackupProfile office = profile("office", "https://a.example.com", "/srv/a", kCodeA);
  office.ScheduleTime = "04:30";
  ASSERT_TRUE(save({office, profile("home", "https://b.example.com", "/srv/b", kCodeB)}));
  Settings legacy = *app->GetSettings();
  // The list is emptied and the flag cleared together, which makes this a form that knows just the
  // single-profile members.
  legacy.BackupProfiles.clear();
  legacy.backupProfilesPresent = false;
  legacy.BackupServer = "https://a.example.com";
  // Only the folder changes. The server stays the same, so the stored code is kept, as KeyStored
  // shows below.
  legacy.BackupDestination = "/srv/moved";
  auto saved = app->SaveSettings(legacy);
  ASSERT_TRUE(saved) << saved.error().text();
  ASSERT_EQ(saved->BackupProfiles.size(), 2u);
  EXPECT_EQ(saved->BackupProfiles[0].ID, "office");
  EXPECT_EQ(saved->BackupProfiles[0].OutputDir, "/srv/moved");
  EXPECT_EQ(saved->BackupProfiles[0].ScheduleTime, "04:30");
  EXPECT_TRUE(saved->BackupProfiles[0].KeyStored);
  // The second profile is absent from this form and must survive the save all the same.
  EXPECT_EQ(saved->BackupProfiles[1].ID, "home");
}

// Calls normalizeNetwork directly with a submitted and a stored profile, because a save on this
// platform refuses share paths before their login could matter.
TEST(BackupNetworkFields, ShareRules) {
  const std::string share = "\\\\srv\\copies\\lab";
  BackupProfile stored = profile("x", "https://a.example.com", share);
  stored.NetworkLogin = "Lab";
  // A plain marker in place of a protected password: the rules either carry it over or drop it,
  // and the checks look for nothing more.
  stored.NetworkSecret = "protected";
  struct Case {
    const char* name;
    std::string folder, login, password;
    bool clear;
    std::string error;
    // Whether the stored secret stays with the submitted profile; looked at only in cases that
    // succeed.
    bool keeps;
  };
  // The secret is kept when share and login both match the stored ones. For the login, outer
  // spaces and letter case do not count: " lab " matches "Lab". Another share, another login or
  // the clear flag drops it without an error. The password with a zero byte is built with its
  // length of 3, since a plain literal would end after the a.
  const std::vector<Case> cases = {
      {"same share in other case, same login", "\\\\SRV\\Copies\\lab", " lab ", "", false, "", true},
      {"clear flag", share, "Lab", "", true, "", false},
      {"another login", share, "other", "", false, "", false},
      {"another share", "\\\\srv\\other", "Lab", "", false, "", false},
      {"typed password", share, "Lab", "pw", false, "ввод учётных данных SMB поддерживается в Windows", false},
      {"password without login", share, "", "pw", false, "укажите имя пользователя для сетевой папки", false},
      {"control character in the login", share, "a\tb", "", false, "проверьте учётные данные сетевой папки", false},
      {"zero in the password", share, "Lab", std::string("a\0b", 3), false, "проверьте учётные данные сетевой папки",
       false},
      {"login too long", share, std::string(1025, 'u'), "", false, "проверьте учётные данные сетевой папки", false},
      {"local folder with a login", "/srv/copies", "Lab", "", false,
       "учётные данные SMB доступны только для сетевой папки UNC", false},
  };
  for (const Case& c : cases) {
    BackupProfile p = profile("x", "https://a.example.com", c.folder);
    p.NetworkLogin = c.login;
    p.NetworkPassword = c.password;
    p.ClearNetworkPassword = c.clear;
    auto r = normalizeNetwork(p, stored, false);
    // An empty expected error stands for success, which errText reports as "<ok>".
    EXPECT_EQ(errText(r), c.error.empty() ? "<ok>" : c.error) << c.name;
    // The typed password must be gone after a refusal as well, so this comes before the early
    // continue.
    EXPECT_EQ(p.NetworkPassword, "") << c.name;
    if (!r) continue;
    EXPECT_EQ(p.NetworkSecret, c.keeps ? "protected" : "") << c.name;
    EXPECT_EQ(p.NetworkPasswordStored, c.keeps) << c.name;
  }
}

TEST_F(BackupProfilesTest, SetupKeyCallsAndCredentials) {
  BackupService face(*app);
  // The domain inside the key has capitals and a port; the server read from it is in lower case,
  // keeps the port and gains https.
  const std::string key = test::setupKeyFor(json::Object{{"domain", "Backup.Example.com:8443"}, {"key", "code-1"}});
  EXPECT_EQ(*face.ReadBackupSetupKey(key), "https://backup.example.com:8443");
  // A bare code of 64 digits names no server, so it is not a setup key, though a profile accepts
  // it as its code.
  EXPECT_EQ(errText(face.ReadBackupSetupKey(kCodeA)), "некорректный ключ конфигурации Rendix Sync");
  // With a server: the key must be that server's.
  EXPECT_EQ(errText(face.CheckBackupConnection(Context::background(), "", "https://other.example.com", key)),
            "ключ конфигурации относится к другому адресу Molvex");
  // With no server given, the address comes from the key itself, together with the code.
  auto creds = backupProfileCredentials("", key);
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->server, "https://backup.example.com:8443");
  EXPECT_EQ(creds->accessCode, "code-1");
  // A check with no code, an unknown profile and no server is a key check.
  EXPECT_EQ(errText(face.CheckBackupConnection(Context::background(), "nobody", "", "")),
            "некорректный ключ конфигурации Rendix Sync");

  // The stored code goes only to its own server.
  ASSERT_TRUE(save({profile("default", "https://a.example.com", "/srv/a", kCodeA)}));
  // The profile has a stored code, but for a.example.com. Asked about b.example.com, the check
  // treats the code as missing and asks for a key.
  EXPECT_EQ(errText(face.CheckBackupConnection(Context::background(), "default", "https://b.example.com", "")),
            "укажите ключ резервного копирования");

  // The same key that was readable above is refused here, so the edition is what decides.
  auto archiveApp = env.make("archive");
  BackupService archiveFace(*archiveApp);
  EXPECT_EQ(errText(archiveFace.ReadBackupSetupKey(key)),
            "резервное копирование доступно в отдельной программе Molvex");
  EXPECT_EQ(errText(archiveFace.CheckBackupConnection(Context::background(), "", "", key)),
            "резервное копирование доступно в отдельной программе Molvex");
}

TEST(BackupProfilesKeyring, RefusedSaveChangesNothingInAPrivateSession) {
  // Runs the next test in a child process with a session of its own. The name must match that test
  // exactly, or nothing useful would run.
  test::runInKeyringSession("BackupProfilesKeyring.RefusedSaveChangesNothingInSession");
}

// A real Secret Service: a refused save leaves the file and the keyring as
// they were; a good one stores the flag in the file and the code in the
// keyring.
TEST(BackupProfilesKeyring, RefusedSaveChangesNothingInSession) {
  // Run directly, this test would work on the keyring of whoever started it.
  if (!test::inKeyringSession()) GTEST_SKIP() << "runs inside the private session only";
  ASSERT_TRUE(test::startKeyringDaemon());
  // Bounds the calls of secret-tool, which would otherwise hang the test if the keyring waited for
  // an answer.
  Context ctx = Context::background().withTimeout(std::chrono::seconds(30));
  test::TempDir dir;
  const std::string root = dir.path() + "/MolvexStorage";
  auto app = newApp(root);
  withEdition(*app, "backup");
  // Asks the keyring with an outside tool, by the attributes the code is stored under. A missing
  // entry prints nothing and gives "", while a tool that could not be run gives "<failed>", so the
  // check for an absent code cannot pass by accident.
  auto lookup = [&](const std::string& id) {
    auto r = runProcess(ctx, {"secret-tool", "lookup", "root", root, "member", "accessCode", "profile", id});
    return r ? r->out : std::string("<failed>");
  };
  Settings in = *app->GetSettings();
  in.BackupProfiles = {profile("default", "https://a.example.com", dir.path() + "/copies", kCodeA)};
  ASSERT_TRUE(app->SaveSettings(in));
  const std::string before = test::readTestFile(root + "/settings.json");
  EXPECT_EQ(before.find(kCodeA), std::string::npos);
  EXPECT_NE(before.find("\"keyStored\": true"), std::string::npos);
  EXPECT_EQ(lookup("default"), kCodeA);

  // The first profile is valid and brings a new code, the second is refused for its folder. A save
  // that stored codes one by one while checking would already have replaced the first.
  Settings refused = *app->GetSettings();
  refused.BackupProfiles[0].AccessCode = kCodeB;
  refused.BackupProfiles.push_back(profile("second", "https://b.example.com", "relative", kCodeB));
  EXPECT_EQ(errText(app->SaveSettings(refused)),
            "резервное копирование, профиль 2: укажите полный путь к папке резервного копирования");
  EXPECT_EQ(test::readTestFile(root + "/settings.json"), before);
  // The old code is still there and the second profile left no entry, so no part of the refused
  // save reached the keyring.
  EXPECT_EQ(lookup("default"), kCodeA);
  EXPECT_EQ(lookup("second"), "");
}

}  // namespace
}  // namespace molvex::storage
