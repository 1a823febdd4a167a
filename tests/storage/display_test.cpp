/*
 * Checks what settings each edition shows, which folder the archive opens and where a signature is
 * sent for enhancement. Most tests build an app over a temporary root, starting from a
 * hand-written settings file or from a save through the app, and then compare the returned
 * settings, the error text or the paths recorded by the fake opener. The enhancement table needs
 * no app, since the target is computed from a Settings value alone.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs/fs.h"
#include "base/sha256.h"
#include "storage/messages.h"
#include "storage/signing.h"
#include "storage_fixture.h"

namespace molvex::storage {
namespace {

class DisplayTest : public ::testing::Test {
 protected:
  StorageEnv env;
  void writeFile(const std::string& text) {
    // The root is made first because no app has run yet to create it.
    ASSERT_TRUE(fs::makeDirs(env.root).has_value());
    test::writeTestFile(env.settingsFile(), text);
  }
};

TEST_F(DisplayTest, EachEditionSeesOnlyItsMembers) {
  // Both modules are stored as off and both have data, so whatever an edition shows or hides comes
  // from the edition and not from gaps in the file.
  writeFile(R"({"archiveEnabled": false, "archiveServer": "https://lab.example.com", "archiveKeyStored": true,
                "archiveTspUrl": "http://tsa", "archiveFolder": "/somewhere",
                "backupEnabled": false, "backupProfiles": [{"id": "p1", "serverUrl": "https://b", "outputDir": "/c"}]})");
  env.keychain->put({env.root, "archiveAccessCode", ""}, "k");
  auto backup = env.make("backup")->GetSettings();
  ASSERT_TRUE(backup.has_value()) << backup.error().text();
  EXPECT_EQ(backup->Edition, "backup");
  EXPECT_FALSE(backup->ArchiveEnabled);
  // A single-module edition shows its own module as on, although the file says false.
  EXPECT_TRUE(backup->BackupEnabled);
  EXPECT_EQ(backup->ArchiveServer, "");
  EXPECT_EQ(backup->ArchiveFolder, "");
  EXPECT_EQ(backup->ArchiveTSPURL, "");
  EXPECT_EQ(backup->ArchiveDefaultFolder, "");
  // The file says a key is stored and the keychain holds one, yet this edition must not show it.
  EXPECT_FALSE(backup->ArchiveKeyStored);
  EXPECT_FALSE(backup->ArchivePolicy.has_value());
  EXPECT_EQ(backup->BackupProfiles.size(), 1u);

  auto archive = env.make("archive")->GetSettings();
  ASSERT_TRUE(archive.has_value());
  EXPECT_TRUE(archive->ArchiveEnabled);  // stored false shows as true here
  EXPECT_FALSE(archive->BackupEnabled);
  EXPECT_TRUE(archive->BackupProfiles.empty());
  EXPECT_TRUE(archive->ArchiveKeyStored);
  // The display tells that a key exists but never returns the key itself.
  EXPECT_EQ(archive->ArchiveAccessCode, "");
  // The chosen folder has no owner file: the active folder stays empty, no error.
  EXPECT_EQ(archive->ArchiveActiveFolder, "");

  auto combined = env.make("combined")->GetSettings();
  // The combined edition shows the stored flags as they are, since there each module can be
  // switched off.
  EXPECT_FALSE(combined->ArchiveEnabled);
  EXPECT_FALSE(combined->BackupEnabled);
  EXPECT_EQ(combined->ArchiveActiveFolder, "");
}

TEST_F(DisplayTest, ActiveFolderIsTheScopeFolderBeforeItExists) {
  writeFile(R"({"archiveServer": "https://lab.example.com"})");
  auto s = env.make("archive")->GetSettings();
  ASSERT_TRUE(s.has_value());
  // The scope folder is named by the hex SHA-256 of the server address, so each server gets a
  // folder of its own under the archive root.
  EXPECT_EQ(s->ArchiveActiveFolder, env.root + "/archive/" + sha256Hex("https://lab.example.com"));
  // Showing the settings only computes the path; it must not create the folder.
  EXPECT_FALSE(fs::exists(s->ArchiveActiveFolder));
}

TEST_F(DisplayTest, OpenArchiveFolder) {
  // Archive off (combined edition, stored off): nothing is started.
  auto combined = env.make("combined");
  EXPECT_EQ(errText(combined->OpenArchiveFolder(Context::background())),
            "сначала включите электронный архив и сохраните настройки");
  EXPECT_TRUE(env.opener->opened().empty());
  EXPECT_EQ(errText(env.make("backup")->OpenArchiveFolder(Context::background())),
            "электронный архив доступен в программе Molvex Архив");

  // The default folder is created on first opening.
  auto app = env.make("archive");
  ASSERT_TRUE(app->OpenArchiveFolder(Context::background()).has_value());
  // Without a server there is no scope, so the archive root itself is opened and no hash is added.
  ASSERT_EQ(env.opener->opened(), std::vector<std::string>{env.root + "/archive"});
  EXPECT_TRUE(fs::isDir(env.root + "/archive"));

  // A chosen folder that was deleted: refused without a server, its scope
  // folder cannot be made with one.
  std::string chosen = env.dir.path() + "/chosen";
  ASSERT_TRUE(fs::makeDirs(chosen).has_value());
  // The edit starts from the current settings because SaveSettings takes a whole Settings value,
  // not a set of changes.
  Settings s = *app->GetSettings();
  s.ArchiveFolder = chosen;
  ASSERT_TRUE(app->SaveSettings(s).has_value());
  ASSERT_TRUE(app->OpenArchiveFolder(Context::background()).has_value());
  EXPECT_EQ(env.opener->opened().back(), chosen);

  // The opener's failure is wrapped.
  env.opener->failWith(Error("код завершения 0x00000004"));
  EXPECT_EQ(errText(app->OpenArchiveFolder(Context::background())),
            "не удалось открыть папку архива: код завершения 0x00000004");
  // Clearing the failure lets the opening below succeed again.
  env.opener->failWith(std::nullopt);

  s = *app->GetSettings();
  s.ArchiveServer = "https://lab.example.com";
  ASSERT_TRUE(app->SaveSettings(s).has_value());
  ASSERT_TRUE(app->OpenArchiveFolder(Context::background()).has_value());
  // Once a server is set, the same chosen folder gains a scope level: chosen, a slash, then the
  // hash of the address.
  EXPECT_EQ(env.opener->opened().back(), chosen + "/" + sha256Hex("https://lab.example.com"));
}

TEST_F(DisplayTest, VanishedChosenFolder) {
  auto app = env.make("archive");
  std::string chosen = env.dir.path() + "/chosen";
  ASSERT_TRUE(fs::makeDirs(chosen).has_value());
  Settings s = *app->GetSettings();
  s.ArchiveFolder = chosen;
  ASSERT_TRUE(app->SaveSettings(s).has_value());
  std::filesystem::remove_all(chosen);
  // The owner file went with the folder: the claim cannot be confirmed.
  EXPECT_EQ(errText(app->OpenArchiveFolder(Context::background())),
            "выбранная папка архива недоступна или её принадлежность профилю не подтверждена");
  // The refusal comes before the opener is called, so no file manager is pointed at a missing
  // folder.
  EXPECT_EQ(env.opener->opened().size(), 0u);
}

TEST_F(DisplayTest, EnhancementTargetByMethod) {
  Settings s;
  // Each case edits an empty Settings value. An empty err means success, and only then are address
  // and code compared.
  struct Case {
    std::function<void(Settings&)> edit;
    std::string address, code, err;
  } cases[] = {
      {[](Settings& s) { s.ArchiveSignatureMethod = "local"; }, "", "", msg::kNeedTSA},
      {[](Settings& s) {
         // The local method needs only the time-stamp address. Its target succeeds with an empty
         // address and code, as no signing server is involved.
         s.ArchiveSignatureMethod = "local";
         s.ArchiveTSPURL = "http://tsa";
       },
       "", "", ""},
      {[](Settings& s) {
         s.ArchiveSignatureMethod = "custom";
         s.ArchiveCryptoServer = "https://c";
       },
       "", "", msg::kNeedCryptoServer},
      {[](Settings& s) {
         // A server address without its access code is refused just like a missing server; the
         // next case adds the code and passes.
         s.ArchiveSignatureMethod = "custom";
         s.ArchiveCryptoServer = "https://c";
         s.ArchiveCryptoServerAccessCode = "x";
       },
       "https://c", "x", ""},
      {[](Settings& s) {
         s.ArchiveSignatureMethod = "molvex";
         s.ArchiveServer = "https://lab";
       },
       "", "", msg::kNeedArchiveConnection},
      {[](Settings& s) {
         // This method reuses the archive connection: the address is ArchiveServer plus a fixed
         // path, and the code is the archive's own. Without that code the connection counts as
         // incomplete.
         s.ArchiveSignatureMethod = "molvex";
         s.ArchiveServer = "https://lab";
         s.ArchiveAccessCode = "k";
       },
       "https://lab/api/laboratory/protocols/archivesync", "k", ""},
      {[](Settings& s) { s.ArchiveSignatureMethod = ""; }, "", "", msg::kChooseMethodInSettings},
  };
  for (const Case& c : cases) {
    // A fresh value for every case keeps one edit from leaking into the next.
    Settings s;
    c.edit(s);
    auto t = enhancementTarget(s);
    if (c.err.empty()) {
      ASSERT_TRUE(t.has_value()) << t.error().text();
      EXPECT_EQ(t->address, c.address);
      EXPECT_EQ(t->accessCode, c.code);
    } else {
      EXPECT_EQ(errText(t), c.err);
    }
  }
}

// An incomplete custom method is accepted on saving and reported only when a target is asked for,
// so the settings can be filled in step by step.
TEST_F(DisplayTest, CustomMethodWithoutServerSavesButCannotSign) {
  auto app = env.make("archive");
  Settings s = *app->GetSettings();
  s.ArchiveSignatureMethod = "custom";
  ASSERT_TRUE(app->SaveSettings(s).has_value());
  // Reading through the core checks what was stored, not what the edition displays.
  auto stored = coreOf(*app).readSettings();
  EXPECT_EQ(stored->ArchiveSignatureMethod, "custom");
  EXPECT_EQ(errText(enhancementTarget(*stored)), msg::kNeedCryptoServer);
}

}  // namespace
}  // namespace molvex::storage
