/*
 * Exercises how a folder for the archive or the backups is checked, claimed and stored. The first
 * tests call the path helpers directly on temporary folders, links and share paths. The later ones
 * save settings through an App and then read the stored profile back, or ask the folder store for
 * a server's place under the archive. A claim is carried by an owner file in the chosen folder
 * that repeats the profile's ID, so several tests save a folder first and then damage, remove or
 * compete for that file.
 */
#include "storage/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/fs/fs.h"
#include "base/sha256.h"
#include "storage/job_records.h"
#include "storage/messages.h"
#include "storage_fixture.h"

namespace molvex::storage {
namespace {

// A failure is recorded without stopping, because gtest's ASSERT macros need a function that
// returns void. The path comes back either way, so the call can be nested in an expression.
std::string mkdir(const std::string& p) {
  EXPECT_TRUE(fs::makeDirs(p).has_value()) << p;
  return p;
}

TEST(FolderHelpersTest, ResolveAndNormalize) {
  test::TempDir d;
  std::string real = mkdir(d.path() + "/real");
  ASSERT_EQ(::symlink(real.c_str(), (d.path() + "/link").c_str()), 0);
  test::writeTestFile(d.path() + "/file", "x");

  EXPECT_EQ(*resolveFolder(d.path() + "/link"), real);
  // Only the part that exists is resolved: link becomes real, and the missing tail is kept as
  // written instead of failing.
  EXPECT_EQ(*resolveFolder(d.path() + "/link/missing/tail"), real + "/missing/tail");
  EXPECT_EQ(errText(resolveFolder(d.path() + "/file")), "указанный путь должен вести к папке");
  // A file in the middle of the path is the system's own error.
  EXPECT_EQ(resolveFolder(d.path() + "/file/below").error().sysErrno(), ENOTDIR);
  // The outer spaces, the double slash, the dot and x/.. all fold away and the link is resolved,
  // though x does not exist.
  EXPECT_EQ(*normalizeFolder("  " + d.path() + "//link/./x/../  ", "архива"), real);
  // A blank path is not an error: it gives the empty string, which is also how the default archive
  // folder is stored.
  EXPECT_EQ(*normalizeFolder("   ", "архива"), "");
  EXPECT_EQ(errText(normalizeFolder("rel/dir", "архива")), "укажите полный путь к папке архива");
  EXPECT_EQ(errText(backupSettingsFolder("rel")), "укажите полный путь к папке резервного копирования");

  EXPECT_TRUE(sameFolder(real, d.path() + "/link"));
  // Either argument may be the inner folder, and the link is followed even though the tail below
  // it is missing.
  EXPECT_TRUE(overlapFolders(d.path() + "/link/a/b", real));
  EXPECT_TRUE(overlapFolders(real, d.path() + "/link/a/b"));
  // Names are compared whole: "/real" is a text prefix of "/realist", yet the two folders are
  // separate.
  EXPECT_FALSE(overlapFolders(real, d.path() + "/realist"));
}

TEST(FolderHelpersTest, NetworkShares) {
  // What lies below the share is cut off, and forward slashes give the same backslash form.
  EXPECT_EQ(*backupNetworkShare("\\\\srv\\share\\sub"), "\\\\srv\\share");
  EXPECT_EQ(*backupNetworkShare("//srv/share/sub"), "\\\\srv\\share");
  // Refused in turn: no share, a dot as the server, a colon in the share, a question mark in the
  // server, a local path, and an empty share name.
  for (const char* none : {"\\\\srv", "\\\\.\\share", "\\\\srv\\sh:are", "\\\\srv?\\share", "/local/path", "\\\\srv\\"})
    EXPECT_FALSE(backupNetworkShare(none).has_value()) << none;
  // Share paths are compared without regard to letter case, so the first folder contains the
  // second.
  EXPECT_TRUE(overlappingBackupFolders("\\\\SRV\\Share\\a", "\\\\srv\\share\\A\\b"));
  EXPECT_TRUE(overlappingBackupFolders("\\\\srv\\share\\a\\", "\\\\srv\\share\\a"));
  EXPECT_FALSE(overlappingBackupFolders("\\\\srv\\share\\abc", "\\\\srv\\share\\ab"));
}

TEST(FolderHelpersTest, OwnerFileRules) {
  test::TempDir d;
  std::string f = d.file("owner");
  // The ID is 26 characters inside JSON quotes, so a good file is 28 bytes long.
  std::string good = "\"" + std::string(26, 'A') + "\"";
  test::writeTestFile(f, good);
  EXPECT_EQ(*readOwnerID(f), std::string(26, 'A'));
  // A missing file keeps its not-found error, so a caller can tell an absent claim from a damaged
  // one.
  auto missing = readOwnerID(d.file("none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(isNotFoundError(missing.error()));
  // The texts break the format in different ways: 127 letters, a number, too few letters, lower
  // case, nothing at all, and text after the closing quote.
  for (std::string bad : {std::string("\"") + std::string(127, 'A') + "\"", std::string("12345"),
                          std::string("\"AAAA\""), std::string("\"aaaaaaaaaaaaaaaaaaaaaaaaaa\""), std::string(""),
                          std::string("\"AAAAAAAAAAAAAAAAAAAAAAAAAA\" x")}) {
    test::writeTestFile(f, bad);
    EXPECT_EQ(errText(readOwnerID(f)), "не удалось прочитать владельца папки архива") << bad;
  }
  // The content is made good again so that the link alone is the reason for the refusal.
  test::writeTestFile(f, good);
  ASSERT_EQ(::symlink(f.c_str(), d.file("link").c_str()), 0);
  EXPECT_EQ(errText(readOwnerID(d.file("link"))), "не удалось прочитать владельца папки архива");
}

// Members are built in order and destroyed in reverse: app is made from env, so env has to stay
// declared first.
class ArchiveFolderTest : public ::testing::Test {
 protected:
  StorageEnv env;
  std::unique_ptr<App> app = env.make("archive");

  // Changes just the folder, and the server when one is given, on top of the current settings. An
  // empty folder asks for the default one.
  Result<Settings> saveFolder(App& a, const std::string& folder, const std::string& server = "") {
    auto s = a.GetSettings();
    if (!s) return fail(s.error());
    s->ArchiveFolder = folder;
    if (!server.empty()) s->ArchiveServer = server;
    return a.SaveSettings(*s);
  }
  // Reads through a newly made App, so the answer comes from what was stored and not from the
  // memory of the App that saved it.
  std::string storedFolder() { return coreOf(*env.make("archive")).readProfile()->ArchiveFolder; }
};

TEST_F(ArchiveFolderTest, ClaimsAnEmptyFolderAndComesBackToIt) {
  std::string chosen = mkdir(env.dir.path() + "/chosen");
  // Finder's file and the archive lock file do not count as content, so the folder is still taken
  // as empty.
  test::writeTestFile(chosen + "/.DS_Store", "");
  test::writeTestFile(chosen + "/.molvex-archive-lock", "");
  auto saved = saveFolder(*app, chosen);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(storedFolder(), chosen);
  std::string owner = test::readTestFile(chosen + "/.molvex-archive-owner");
  EXPECT_EQ(owner, test::readTestFile(env.root + "/archive-profile-id.json"));
  EXPECT_EQ(owner.size(), 28u);

  // Back to the default, then to the owned folder again: the owner file stays.
  struct stat before, after;
  // The inode is compared because a file replaced through a rename could have the same bytes but
  // would be another file.
  ASSERT_EQ(::stat((chosen + "/.molvex-archive-owner").c_str(), &before), 0);
  ASSERT_TRUE(saveFolder(*app, "").has_value());
  EXPECT_EQ(storedFolder(), "");
  ASSERT_TRUE(saveFolder(*app, chosen).has_value());
  ASSERT_EQ(::stat((chosen + "/.molvex-archive-owner").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(ArchiveFolderTest, RefusesWhatItMustRefuse) {
  std::string full = mkdir(env.dir.path() + "/full");
  test::writeTestFile(full + "/note.txt", "x");
  // The name .DS_Store is ignored only for a file; a folder of that name makes the place
  // non-empty.
  std::string withDir = mkdir(env.dir.path() + "/withdir");
  mkdir(withDir + "/.DS_Store");
  std::string file = env.dir.path() + "/plainfile";
  test::writeTestFile(file, "x");

  // The folder that holds the profile is refused like one inside it, since either way one would
  // contain the other. The length 6 in the last case keeps the zero byte and the x after it;
  // without it the string would end at "/nul".
  struct Case {
    std::string folder;
    std::string want;
  } cases[] = {
      {full, msg::kFolderNotEmpty},
      {withDir, msg::kFolderNotEmpty},
      {env.root + "/inside", msg::kArchiveInsideProfile},
      {env.dir.path(), msg::kArchiveInsideProfile},
      {file, msg::kNotAFolder},
      {"relative", "укажите полный путь к папке архива"},
      // Control characters get the folder's text, not a later check's.
      {env.dir.path() + "/new\nline", "укажите полный путь к папке архива"},
      {env.dir.path() + "/tab\there", "укажите полный путь к папке архива"},
      {env.dir.path() + "/esc\x1b", "укажите полный путь к папке архива"},
      {env.dir.path() + std::string("/nul\0x", 6), "укажите полный путь к папке архива"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errText(saveFolder(*app, c.folder)), c.want) << c.folder;
    // Looked up after each case, so a refused save that still wrote something shows at the case
    // that caused it.
    EXPECT_EQ(storedFolder(), "") << c.folder;
  }
}

TEST_F(ArchiveFolderTest, AFolderOfAnotherProfileIsRefused) {
  std::string shared = mkdir(env.dir.path() + "/shared");
  // The second profile has a root of its own and claims the folder first, so the owner file
  // already names it when app tries.
  auto other = env.make("archive", env.dir.path() + "/OtherProfile");
  ASSERT_TRUE(saveFolder(*other, shared).has_value());
  EXPECT_EQ(errText(saveFolder(*app, shared)), "папка архива принадлежит другому профилю");
}

TEST_F(ArchiveFolderTest, DefaultFolderNamedExplicitlyIsStoredAsEmpty) {
  mkdir(env.root + "/archive");
  // The default folder is recognised by where the path leads, not by its text, so a link to it is
  // stored as empty too.
  ASSERT_EQ(::symlink((env.root + "/archive").c_str(), (env.dir.path() + "/to-default").c_str()), 0);
  auto saved = saveFolder(*app, env.dir.path() + "/to-default");
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(storedFolder(), "");
}

TEST_F(ArchiveFolderTest, UnchangedTextPassesEvenWhenTheFolderVanished) {
  std::string chosen = mkdir(env.dir.path() + "/chosen");
  ASSERT_TRUE(saveFolder(*app, chosen).has_value());
  std::filesystem::remove_all(chosen);
  // The stored text is sent back as it is, so the folder counts as unchanged and its absence does
  // not block an unrelated setting.
  Settings s = *coreOf(*app).readProfile();
  s.FontSize = 16;
  auto saved = app->SaveSettings(s);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
}

TEST_F(ArchiveFolderTest, HistoryAndRunningSyncFixTheFolder) {
  std::string chosen = mkdir(env.dir.path() + "/chosen");
  env.history = true;
  EXPECT_EQ(errText(saveFolder(*app, chosen)), "папку архива можно менять только до первого приёма комплектов");
  env.history = false;

  {
    ASSERT_TRUE(fs::makeDirs(env.root + "/jobs").has_value());
    // The lock is held by sync until the block ends. The save must be refused while it is held,
    // and the next check needs it free to reach its own message.
    auto sync = lockJob(jobLockPath(env.root, "archive"));
    ASSERT_TRUE(sync.has_value());
    EXPECT_EQ(errText(saveFolder(*app, chosen)), "дождитесь завершения синхронизации, чтобы сменить папку архива");
  }
  mkdir(env.root + "/archive");
  // A server's folder is named by 64 hex digits. A plain file under such a name leaves the history
  // in doubt, and doubt refuses the change instead of counting as no history.
  test::writeTestFile(env.root + "/archive/" + std::string(64, 'a'), "not a folder");
  EXPECT_EQ(errText(saveFolder(*app, chosen)),
            "чтение истории архива: не удалось подтвердить состояние папки архива сервера");
  EXPECT_EQ(storedFolder(), "");
}

TEST_F(ArchiveFolderTest, ScopeFolderPerServer) {
  Settings s;
  s.ArchiveServer = "https://Lab.example.com";
  auto store = coreOf(*app).folders.archiveFor(s);
  ASSERT_TRUE(store.has_value());
  // The folder name is the digest of the server in lower case, so two spellings of one host share
  // a folder. The export boundary stays one level up, at the archive folder itself.
  EXPECT_EQ(store->Root, env.root + "/archive/" + sha256Hex("https://lab.example.com"));
  EXPECT_EQ(store->ExportBoundary, env.root + "/archive");
  s.ArchiveServer = "https://LAB.example.com";
  EXPECT_EQ(coreOf(*app).folders.archiveFor(s)->Root, store->Root);

  mkdir(env.root + "/archive");
  mkdir(env.dir.path() + "/elsewhere");
  // The link leads to a real folder and is refused all the same: the server's folder must itself
  // be a directory.
  ASSERT_EQ(::symlink((env.dir.path() + "/elsewhere").c_str(), store->Root.c_str()), 0);
  EXPECT_EQ(errText(coreOf(*app).folders.archiveFor(s)), "папка архива сервера должна быть обычным каталогом");
}

TEST_F(ArchiveFolderTest, BrokenOwnerFileIsWrapped) {
  std::string chosen = mkdir(env.dir.path() + "/chosen");
  ASSERT_TRUE(saveFolder(*app, chosen).has_value());
  // Damaged and missing owner files give different answers: the first keeps the reading error
  // behind a prefix, the second says that the folder is not confirmed as this profile's.
  test::writeTestFile(chosen + "/.molvex-archive-owner", std::string(129, 'A'));
  Settings s = *coreOf(*app).readProfile();
  EXPECT_EQ(errText(coreOf(*app).folders.archiveFor(s)), "папка архива: не удалось прочитать владельца папки архива");
  std::filesystem::remove(chosen + "/.molvex-archive-owner");
  EXPECT_EQ(errText(coreOf(*app).folders.archiveFor(s)),
            "выбранная папка архива недоступна или её принадлежность профилю не подтверждена");
}

TEST_F(ArchiveFolderTest, BackupFoldersStayApart) {
  auto combined = env.make("combined");
  std::string archive = mkdir(env.dir.path() + "/arch");
  // Starts from the stored profile at each call, so the profiles of a refused case do not carry
  // into the next one.
  auto base = [&] {
    Settings s = *coreOf(*combined).readProfile();
    s.ArchiveFolder = archive;
    return s;
  };
  auto profile = [](std::string id, std::string dir) {
    BackupProfile p;
    p.ID = std::move(id);
    p.OutputDir = std::move(dir);
    return p;
  };
  // The archive folder is saved first, so in the cases below it is unchanged and the backup
  // folders decide the outcome.
  ASSERT_TRUE(combined->SaveSettings(base()).has_value());
  // The accepted pair expects "<ok>", the text errText gives for a success: b1 and b2 only share a
  // parent, while b1 and b1/nested overlap.
  struct Case {
    std::vector<BackupProfile> profiles;
    std::string want;
  } cases[] = {
      {{profile("a", env.dir.path() + "/b1"), profile("b", env.dir.path() + "/b1/nested")}, msg::kBackupFoldersNest},
      {{profile("a", archive + "/copies")}, msg::kArchiveBackupApart},
      {{profile("a", env.root + "/copies")}, msg::kBackupInsideProfile},
      // The profile rule refuses a folder that does not begin with "/"
      // before the folder checks, so a share path cannot be saved here.
      {{profile("a", "relative")},
       "резервное копирование, профиль 1: укажите полный путь к папке резервного копирования"},
      // A full path with a control character gets the folder's own refusal.
      {{profile("a", env.dir.path() + "/b\x01")},
       "резервное копирование, профиль 1: путь к папке резервного копирования содержит управляющий символ"},
      {{profile("a", "\\\\srv\\sh\x1f\\x")},
       "резервное копирование, профиль 1: укажите полный путь к папке резервного копирования"},
      {{profile("a", "\\\\srv\\share\\x"), profile("b", "\\\\SRV\\share\\x\\y")},
       "резервное копирование, профиль 1: укажите полный путь к папке резервного копирования"},
      {{profile("a", env.dir.path() + "/b1"), profile("b", env.dir.path() + "/b2")}, "<ok>"},
  };
  for (const Case& c : cases) {
    Settings s = base();
    s.BackupProfiles = c.profiles;
    EXPECT_EQ(errText(combined->SaveSettings(s)), c.want);
  }
  // The backup edition checks the same against the stored archive folder.
  auto backup = env.make("backup");
  // The test gives this edition no archive folder; the one it must stay clear of comes from the
  // profile that combined saved earlier.
  Settings s = *coreOf(*backup).readProfile();
  s.BackupProfiles = {profile("a", archive + "/inside")};
  EXPECT_EQ(errText(backup->SaveSettings(s)), msg::kArchiveBackupApart);
}

}  // namespace
}  // namespace molvex::storage
