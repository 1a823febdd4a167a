/*
 * Follows the settings record on its way through an app. GetSettings gives the page its view,
 * SaveSettings checks an edited view and splits it between the keychain and settings.json, and the
 * core's readProfile and readSettings read the record back. Views and save answers carry stored
 * flags in place of the secrets, while readSettings returns the secrets themselves. A refused or
 * failed save has to leave what was stored as it was. Many tests build a second app over the same
 * root, so that the values checked must come from the stored data and not from the first app's
 * memory.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "platform/fs/durable.h"
#include "platform/fs/fs.h"
#include "fakes/fault_fs.h"
#include "base/path.h"
#include "signature/addresses.h"
#include "signature/messages.h"
#include "storage/addresses.h"
#include "storage/bindings.h"
#include "storage/messages.h"
#include "storage_fixture.h"
#include "support/non_file.h"

namespace molvex::storage {
namespace {

using keychain::ItemKey;

// Tests prepare the profile through writeFile or through a first save, then edit what form
// returns, so the untouched members are the ones a page would send back.
class SettingsTest : public ::testing::Test {
 protected:
  StorageEnv env;

  // Puts a settings file in place before an app reads it. The root may not exist yet, so it is
  // made first. A failed ASSERT returns from this helper, not from the test that called it.
  void writeFile(const std::string& text) {
    ASSERT_TRUE(fs::makeDirs(env.root).has_value());
    test::writeTestFile(env.settingsFile(), text);
  }
  std::string fileText() { return test::readTestFile(env.settingsFile()); }
  // A keychain item is found by the profile root, the settings member and a backup profile id. The
  // id is empty for secrets that belong to the settings as a whole.
  ItemKey key(const char* member, std::string profile = "") { return {env.root, member, std::move(profile)}; }

  // The page's form: what GetSettings gave, edited.
  Settings form(App& app) {
    auto s = app.GetSettings();
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return *s;
  }
};

TEST_F(SettingsTest, MissingFileReadsAsDefaults) {
  auto app = env.make("archive");
  auto s = coreOf(*app).readProfile();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->FontSize, 14);
  EXPECT_EQ(s->ArchiveSignatureMethod, "molvex");
  EXPECT_EQ(s->ArchivePolicy, archive::defaultPolicy());
  // Reading alone creates no file.
  EXPECT_FALSE(fs::exists(env.settingsFile()));

  // The view adds what the missing file could not give: the edition, the module switched on, and
  // the two folders. Both folders are the same here because no other one has been chosen.
  auto view = app->GetSettings();
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->Edition, "archive");
  EXPECT_TRUE(view->ArchiveEnabled);
  EXPECT_EQ(view->ArchiveDefaultFolder, env.root + "/archive");
  EXPECT_EQ(view->ArchiveActiveFolder, env.root + "/archive");
}

// Something other than a file in place of settings.json (a FIFO nobody
// writes to, a socket, a link to a FIFO) gives the reading error at once
// instead of a hang, and is never replaced.
TEST_F(SettingsTest, NonFileInPlaceOfSettingsAnswersAtOnce) {
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so the guard
  // limits the wait to ten seconds.
  molvex::test::HangGuard guard("settings.json as a FIFO, a socket or a link", std::chrono::seconds(10));
  for (const char* kind : {"fifo", "socket", "link"}) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(fs::makeDirs(env.root).has_value());
    const std::string path = env.settingsFile();
    // remove takes away a link itself and not its target, so the FIFO behind it is removed
    // separately below.
    std::filesystem::remove(path);
    const std::string fifo = env.root + "/elsewhere.fifo";
    std::filesystem::remove(fifo);
    int sock = -1;
    if (std::string_view(kind) == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else if (std::string_view(kind) == "socket") {
      // bind creates the socket's entry at the settings path. The descriptor stays open until both
      // calls have been tried.
      sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
      ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    } else {
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      ASSERT_EQ(::symlink(fifo.c_str(), path.c_str()), 0);
    }
    auto app = env.make("archive");
    auto s = app->GetSettings();
    ASSERT_FALSE(s.has_value());
    // rfind at position 0 tests for a beginning. The rest of the text is left open, since it may
    // differ between the three kinds.
    EXPECT_EQ(s.error().text().rfind(std::string(msg::kReadSettingsPrefix) + ": ", 0), 0u) << s.error().text();
    EXPECT_FALSE(app->SaveSettings(defaultSettings()).has_value());
    if (sock >= 0) ::close(sock);
  }
}

// Values that a save would refuse are corrected on reading. Sizes 9 and 19 lie outside 10 to 18
// and become 14, while 18 is the upper edge and stays. An empty method becomes "molvex" and a null
// policy the default one.
TEST_F(SettingsTest, ReadCorrections) {
  struct Case {
    const char* file;
    int64_t font;
    const char* method;
  } cases[] = {
      {R"({"fontSize": 9})", 14, "molvex"},
      {R"({"fontSize": 19, "archiveSignatureMethod": ""})", 14, "molvex"},
      {R"({"fontSize": 18, "archiveSignatureMethod": "local", "unknownKey": [1, 2]})", 18, "local"},
      {R"({"fontSize": null, "archivePolicy": null})", 14, "molvex"},
  };
  for (const Case& c : cases) {
    writeFile(c.file);
    // A new app for each file, so nothing read for an earlier case can answer for this one.
    auto s = coreOf(*env.make("combined")).readProfile();
    ASSERT_TRUE(s.has_value()) << c.file;
    EXPECT_EQ(s->FontSize, c.font) << c.file;
    EXPECT_EQ(s->ArchiveSignatureMethod, c.method) << c.file;
    EXPECT_EQ(s->ArchivePolicy, archive::defaultPolicy()) << c.file;
  }
}

TEST_F(SettingsTest, MalformedFileIsReportedAndNeverReplaced) {
  // Broken JSON, a second value after the first and well-formed JSON of the wrong type all count
  // as the same damage. The decoder's sentence about a single field does not reach the caller
  // here.
  for (const char* bad : {"{", "{} {}", R"({"fontSize": "14"})", R"({"fontSize": 14.5})", "[]",
                          R"({"backupProfiles": {}})", R"({"archivePolicy": {"retentionAmount": true}})"}) {
    writeFile(bad);
    auto app = env.make("archive");
    EXPECT_EQ(errText(coreOf(*app).readSettings()), "файл настроек повреждён") << bad;
    EXPECT_EQ(errText(app->GetSettings()), "файл настроек повреждён") << bad;
    Settings in;
    in.FontSize = 16;
    // The input has a permitted size, so the refusal comes from the stored file. Saving over it
    // would lose whatever the damaged file still holds.
    EXPECT_EQ(errText(app->SaveSettings(in)), "файл настроек повреждён") << bad;
    EXPECT_EQ(fileText(), bad);
  }
}

TEST_F(SettingsTest, UnreadableFileIsWrapped) {
  // The path exists but is no readable file, so the answer is a reading error with its prefix and
  // not the sentence about a damaged file.
  ASSERT_TRUE(fs::makeDirs(env.settingsFile()).has_value());  // a folder where the file should be
  auto r = coreOf(*env.make("archive")).readProfile();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("чтение настроек: ")) << r.error().text();
}

// Follows two secrets through one save. Each ends up in the keychain under its member's name,
// trimmed at the edges, while the file and the answer keep a flag. A new app then has to join the
// two halves again.
TEST_F(SettingsTest, SecretGoesToTheKeychainNotTheFile) {
  auto app = env.make("archive");
  Settings in = form(*app);
  in.ArchiveServer = "Lab.Example.com";
  in.ArchiveAccessCode = "  s3cret-Key!  ";
  in.ArchiveSignatureMethod = "custom";
  in.ArchiveCryptoServer = "https://crypto.example.com/api";
  in.ArchiveCryptoServerAccessCode = "crypto-code";
  auto saved = app->SaveSettings(in);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(saved->ArchiveServer, "https://lab.example.com");
  EXPECT_TRUE(saved->ArchiveKeyStored);
  EXPECT_TRUE(saved->ArchiveCryptoServerKeyStored);
  EXPECT_EQ(saved->ArchiveAccessCode, "");
  EXPECT_EQ(saved->ArchiveCryptoServerAccessCode, "");
  EXPECT_EQ(saved->ArchiveDefaultFolder, "");  // the save's answer carries none

  std::string text = fileText();
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find("crypto-code"), std::string::npos);
  // These belong to the view or to the input and must be missing from the file by name, not just
  // be empty in it.
  for (const char* absent : {"\"edition\"", "\"backupAccessCode\"", "\"archiveDefaultFolder\"",
                             "\"archiveActiveFolder\"", "\"archiveAccessCode\"", "\"archiveCryptoServerAccessCode\""})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  EXPECT_NE(text.find("\"archiveKeyStored\": true"), std::string::npos);
  EXPECT_NE(text.find("\"backupProfiles\": []"), std::string::npos);
  // The record opens with the font size and has the archive switched on, although the bare default
  // for that member is false.
  EXPECT_TRUE(text.starts_with("{\n  \"fontSize\": 14,\n  \"archiveEnabled\": true,"));
  EXPECT_FALSE(text.ends_with("\n"));
  struct stat st;
  ASSERT_EQ(::stat(env.settingsFile().c_str(), &st), 0);
  // Reading and writing for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto items = env.keychain->items();
  EXPECT_EQ(items[key("archiveAccessCode")], "s3cret-Key!");
  EXPECT_EQ(items[key("archiveCryptoServerAccessCode")], "crypto-code");

  auto back = coreOf(*env.make("archive")).readSettings();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->ArchiveAccessCode, "s3cret-Key!");
  EXPECT_EQ(back->ArchiveCryptoServerAccessCode, "crypto-code");
}

// The page sends an empty code when the user types none, so the address decides what happens to
// the stored one. An unchanged address keeps the code, and another or an empty one drops it.
TEST_F(SettingsTest, StoredCodesFollowOnlyTheirOwnServer) {
  auto app = env.make("archive");
  Settings in = form(*app);
  in.ArchiveServer = "https://lab.example.com";
  in.ArchiveAccessCode = "code-1";
  in.ArchiveSignatureMethod = "custom";
  in.ArchiveCryptoServer = "https://crypto.example.com";
  in.ArchiveCryptoServerAccessCode = "crypto-1";
  ASSERT_TRUE(app->SaveSettings(in).has_value());

  // Same server in other letter case, empty code: the stored code stays.
  Settings again = form(*app);
  // Addresses are compared in normalized form, so the capitals do not make this another server.
  again.ArchiveServer = "https://LAB.example.com";
  auto kept = app->SaveSettings(again);
  ASSERT_TRUE(kept.has_value()) << kept.error().text();
  EXPECT_TRUE(kept->ArchiveKeyStored);
  EXPECT_TRUE(kept->ArchiveCryptoServerKeyStored);
  EXPECT_EQ(coreOf(*app).readSettings()->ArchiveAccessCode, "code-1");

  // Another server: the code is dropped, and so is its keychain item.
  Settings moved = form(*app);
  // If the code stayed, the key given for the first server would be used with this one.
  moved.ArchiveServer = "https://evil.example.com";
  moved.ArchiveCryptoServer = "";
  auto dropped = app->SaveSettings(moved);
  ASSERT_TRUE(dropped.has_value());
  EXPECT_FALSE(dropped->ArchiveKeyStored);
  EXPECT_FALSE(dropped->ArchiveCryptoServerKeyStored);
  // Both codes are gone: the archive's because its address changed, the CryptoServer's because its
  // address was emptied.
  EXPECT_TRUE(env.keychain->items().empty());
  EXPECT_EQ(coreOf(*app).readSettings()->ArchiveAccessCode, "");
}

// The page sends the profiles without their codes; a code typed again
// replaces the stored one.
TEST_F(SettingsTest, BackupProfilesKeepTheirStoredCodes) {
  auto app = env.make("backup");
  auto profile = [](std::string id, std::string server, std::string code) {
    BackupProfile p;
    p.ID = std::move(id);
    p.ServerURL = std::move(server);
    // Built from p.ID because id has already been moved from. The profile "second" gets
    // "/copies/second".
    p.OutputDir = "/copies/" + p.ID;
    p.AccessCode = std::move(code);
    return p;
  };
  Settings first = form(*app);
  // Each profile has a code of its own, so a code that landed under another id would show up in
  // the checks below.
  first.BackupProfiles = {profile("default", "https://a.example.com", std::string(64, 'a')),
                          profile("second", "https://b.example.com", std::string(64, 'b')),
                          profile("third", "https://c.example.com", std::string(64, 'c'))};
  ASSERT_TRUE(app->SaveSettings(first).has_value());

  Settings next = form(*app);
  ASSERT_EQ(next.BackupProfiles.size(), 3u);
  for (const auto& p : next.BackupProfiles) EXPECT_EQ(p.AccessCode, "");  // never sent to the page
  next.BackupProfiles[0].ServerURL = "https://A.example.com";             // same server, other case: kept
  next.BackupProfiles[1].ServerURL = "https://moved.example.com";         // another server: dropped
  next.BackupProfiles[2].AccessCode = " " + std::string(64, 'd') + " ";   // typed again: replaced
  auto saved = app->SaveSettings(next);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_TRUE(saved->BackupProfiles[0].KeyStored);
  EXPECT_FALSE(saved->BackupProfiles[1].KeyStored);
  EXPECT_TRUE(saved->BackupProfiles[2].KeyStored);
  EXPECT_TRUE(saved->BackupKeyStored);  // the mirror of "default"
  auto items = env.keychain->items();
  // Two items remain of three: the second profile's went with its server. BackupAccessCode repeats
  // the code of "default" and has no item of its own.
  EXPECT_EQ(items.size(), 2u);
  EXPECT_EQ(items[key("accessCode", "default")], std::string(64, 'a'));
  EXPECT_FALSE(items.contains(key("accessCode", "second")));
  EXPECT_EQ(items[key("accessCode", "third")], std::string(64, 'd'));

  // A plain save of the page changes nothing.
  ASSERT_TRUE(app->SaveSettings(form(*app)).has_value());
  EXPECT_EQ(env.keychain->items(), items);
  auto read = coreOf(*env.make("backup")).readSettings();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->BackupProfiles[0].AccessCode, std::string(64, 'a'));
  // Reading fills the mirror from the profile "default".
  EXPECT_EQ(read->BackupAccessCode, std::string(64, 'a'));
}

TEST_F(SettingsTest, ClearSecretInFileIsReadAndMigratedOnSave) {
  writeFile(R"({"archiveServer": "https://lab.example.com", "archiveAccessCode": "old-clear"})");
  auto app = env.make("archive");
  EXPECT_EQ(coreOf(*app).readSettings()->ArchiveAccessCode, "old-clear");
  // The file has no stored flag at all, so the view's flag has to come from the code that was
  // read.
  EXPECT_TRUE(app->GetSettings()->ArchiveKeyStored);
  Settings in = form(*app);
  // The form carries no code and the address is unchanged, so the save keeps the old code. It must
  // now go to the keychain and leave the file.
  ASSERT_TRUE(app->SaveSettings(in).has_value());
  EXPECT_EQ(fileText().find("old-clear"), std::string::npos);
  EXPECT_EQ(env.keychain->items()[key("archiveAccessCode")], "old-clear");
  EXPECT_EQ(coreOf(*app).readSettings()->ArchiveAccessCode, "old-clear");
}

TEST_F(SettingsTest, MissingItemReadsAsNoSecretAndUnreachableStoreFailsTheRead) {
  // The file says that a key is stored, but the keychain has none.
  writeFile(R"({"archiveServer": "https://lab.example.com", "archiveKeyStored": true})");
  auto app = env.make("archive");
  auto s = coreOf(*app).readSettings();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->ArchiveAccessCode, "");
  // The flag shown follows the secret that was actually found, not the one written in the file.
  EXPECT_FALSE(app->GetSettings()->ArchiveKeyStored);

  env.keychain->put(key("archiveAccessCode"), "secret-value");
  // Unreachable is not the same as missing. Read as "no secret", it would tell the user that no
  // key is stored while one is.
  env.keychain->setUnavailable(true);
  auto r = coreOf(*app).readSettings();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "чтение настроек: системное хранилище паролей недоступно");
  EXPECT_TRUE(r.error().is(keychain::ErrUnavailable));

  // Without any stored secret the keychain is not needed at all.
  writeFile(R"({"fontSize": 12})");
  EXPECT_EQ(coreOf(*app).readSettings()->FontSize, 12);
  // The keychain is still unavailable here, so this save has to succeed without it.
  Settings plain = *coreOf(*app).readSettings();
  plain.FontSize = 13;
  ASSERT_TRUE(app->SaveSettings(plain).has_value());
  EXPECT_EQ(coreOf(*app).readSettings()->FontSize, 13);
}

// A save that fails while writing the keychain or at any step of the file
// leaves the previous file byte for byte and the previous secrets, and
// answers with the failure.
TEST_F(SettingsTest, FailedSaveKeepsPreviousFileAndSecrets) {
  // While scope lives, the file calls go through disk, which can make a chosen step fail. scope is
  // declared after disk so that it is taken down first.
  test::FaultFileSystem disk;
  fs::ScopedFileSystem scope(disk);
  auto make = [&] {
    Collaborators c;
    c.keychain = env.keychain;
    c.opener = env.opener;
    c.clock = &env.clock;
    // Answers without looking at the disk, so this question makes no file call that a fault could
    // hit.
    c.storeHasHistory = [](const archive::Store&) -> Result<bool> { return false; };
    auto app = newAppWithCollaborators(env.root, std::move(c));
    withEdition(*app, "archive");
    return app;
  };
  auto app = make();
  Settings in = form(*app);
  in.ArchiveServer = "https://lab.example.com";
  in.ArchiveAccessCode = "first";
  in.ArchiveSignatureMethod = "custom";
  in.ArchiveCryptoServer = "https://crypto.example.com";
  in.ArchiveCryptoServerAccessCode = "crypto-first";
  ASSERT_TRUE(app->SaveSettings(in).has_value());
  const std::string fileBefore = fileText();
  const auto itemsBefore = env.keychain->items();

  // One secret is replaced, one removed and one plain member changed. The two secrets take two
  // keychain writes, which is why the first faults let 0 and 1 of them through.
  Settings change = form(*app);
  change.ArchiveAccessCode = "second";
  change.ArchiveCryptoServer = "";  // drops the CryptoServer code: a removal
  change.FontSize = 17;

  struct Fault {
    const char* name;
    // The number of keychain writes that still succeed before one fails.
    std::optional<int> keychainWritesBefore;  // nothing: the keychain works
    std::optional<fs::Call> fileCall;         // the step of the file write that fails
    int err;
    // Part of the path the fault applies to. The new content is written and flushed under a name
    // with "/.write-", and the rename is recognized by its target, settings.json.
    const char* match;
    const char* text;  // the start of the answer
  } faults[] = {
      {"first keychain write", 0, std::nullopt, 0, "", ""},
      {"second keychain write", 1, std::nullopt, 0, "", ""},
      {"file write", std::nullopt, fs::Call::Write, ENOSPC, "/.write-", "запись \""},
      {"file flush", std::nullopt, fs::Call::Sync, EIO, "/.write-", "сброс \""},
      {"file rename", std::nullopt, fs::Call::Rename, EACCES, "/settings.json", "замена \""},
  };
  for (const Fault& f : faults) {
    // Set on each pass: the empty value in the file cases lifts the limit that the keychain cases
    // left behind.
    env.keychain->failWriteAfter(f.keychainWritesBefore);
    if (f.fileCall) disk.failCall(*f.fileCall, 1, f.err, f.match);
    auto r = app->SaveSettings(change);
    // Cleared before the checks, so that reading the file back does not meet the fault.
    disk.clearFaults();
    ASSERT_FALSE(r.has_value()) << f.name;
    // An error text must not quote the new secret.
    EXPECT_EQ(r.error().text().find("second"), std::string::npos) << r.error().text();
    // An empty text matches any beginning, so the keychain cases leave the wording open.
    EXPECT_EQ(r.error().text().rfind(f.text, 0), 0u) << r.error().text();
    if (f.fileCall) {
      EXPECT_EQ(r.error().sysErrno(), f.err) << f.name;
    }
    EXPECT_EQ(fileText(), fileBefore) << f.name;
    // In the second case one keychain write has already gone through when the next one fails, so
    // the save has to undo it to pass this check.
    EXPECT_EQ(env.keychain->items(), itemsBefore) << f.name;
  }
  // The same change is accepted once the faults are gone, which shows that the failures came from
  // them and not from the input.
  env.keychain->failWriteAfter(std::nullopt);
  ASSERT_TRUE(app->SaveSettings(change).has_value());
  EXPECT_EQ(env.keychain->items()[key("archiveAccessCode")], "second");
  EXPECT_EQ(env.keychain->items().count(key("archiveCryptoServerAccessCode")), 0u);
}

TEST_F(SettingsTest, BadFieldsAreRefusedAndChangeNothing) {
  auto app = env.make("combined");
  // Creates the file, so there are bytes to compare after each refusal.
  ASSERT_TRUE(app->SaveSettings(form(*app)).has_value());
  const std::string before = fileText();
  // Each edit spoils one member, and the texts tell which check refused it. Method names depend on
  // letter case: "local" is accepted elsewhere, "Local" is not.
  struct Case {
    std::function<void(Settings&)> edit;
    std::string want;
  } cases[] = {
      {[](Settings& s) { s.FontSize = 9; }, "укажите размер текста от 10 до 18"},
      {[](Settings& s) { s.FontSize = 25; }, "укажите размер текста от 10 до 18"},
      {[](Settings& s) { s.ArchiveServer = "ftp://x"; },
       "архив: укажите домен или HTTP-адрес Molvex без логина и пароля"},
      {[](Settings& s) { s.ArchiveAccessCode = "with space"; }, "проверьте ключ подключения архива"},
      {[](Settings& s) { s.ArchiveAccessCode = std::string(4097, 'k'); }, "проверьте ключ подключения архива"},
      {[](Settings& s) { s.ArchiveSignatureMethod = "Local"; }, "выберите способ усиления подписи"},
      {[](Settings& s) { s.ArchiveTSPURL = "https://u@tsa"; }, signature::msg::kTSAURL},
      {[](Settings& s) { s.ArchiveCryptoServer = "http://c.example.com"; }, signature::msg::kEnhanceURL},
      {[](Settings& s) { s.ArchiveCryptoServerAccessCode = std::string(257, 'c'); },
       signature::msg::kEnhanceAccessCode},
      {[](Settings& s) { s.ArchiveFolder = "relative/dir"; }, "укажите полный путь к папке архива"},
      {[](Settings& s) { s.ArchivePolicy->RetentionUnit = "weeks"; },
       "укажите единицу срока хранения: дни, месяцы или годы"},
  };
  for (const Case& c : cases) {
    Settings in = form(*app);
    // A valid address is set before the edit, so the case with the overlong CryptoServer code is
    // judged by the code. The case about the address overwrites it.
    in.ArchiveCryptoServer = "https://c.example.com";
    c.edit(in);
    EXPECT_EQ(errText(app->SaveSettings(in)), c.want);
    EXPECT_EQ(fileText(), before);
  }
  // 0 keeps the stored size.
  Settings keep = form(*app);
  keep.FontSize = 0;
  EXPECT_EQ(app->SaveSettings(keep)->FontSize, 14);
}

// The signature services' fields are saved through the signature checks:
// the same refusals with the same texts, the same printed forms.
TEST_F(SettingsTest, SignatureServiceFieldsFollowTheSignatureChecks) {
  auto app = env.make("combined");
  const std::string addresses[] = {
      "HTTP://tsa.example.com/x?", "https://c.example.com/?", "https:/c.example.com",     "https:///c",
      "ftp://c.example.com",       "https://u@c.example.com", "https://c.example.com/#a", "https://c.example.com/a b",
      " HTTPS://c.example.com/п "};
  for (const std::string& a : addresses) {
    SCOPED_TRACE(a);
    // What to expect is asked of the signature module instead of being written out here, so the
    // test notices when the save and that module begin to differ.
    auto tsa = signature::NormalizeTSAURL(a);
    Settings in = form(*app);
    in.ArchiveTSPURL = a;
    auto saved = app->SaveSettings(in);
    // Must agree before going on, because tsa alone picks the branch below and the wrong one would
    // read a value or an error that is not there.
    ASSERT_EQ(saved.has_value(), tsa.has_value());
    if (tsa) {
      EXPECT_EQ(saved->ArchiveTSPURL, *tsa);
    } else {
      EXPECT_EQ(saved.error().text(), tsa.error().text());
    }
    auto enhance = signature::NormalizeEnhanceURL(a);
    in = form(*app);
    // Emptied so that a refusal in this half cannot come from the time-stamp address.
    in.ArchiveTSPURL = "";
    in.ArchiveCryptoServer = a;
    in.ArchiveCryptoServerAccessCode = "code";
    saved = app->SaveSettings(in);
    ASSERT_EQ(saved.has_value(), enhance.has_value());
    if (enhance) {
      EXPECT_EQ(saved->ArchiveCryptoServer, *enhance);
    } else {
      EXPECT_EQ(saved.error().text(), enhance.error().text());
    }
  }
  // A space inside, Cyrillic letters and 257 characters. The expected error is taken without a
  // check, so each code listed here must be one that the signature module refuses.
  for (const std::string& code : {std::string("a b"), std::string("ключ"), std::string(257, 'c')}) {
    Settings in = form(*app);
    in.ArchiveCryptoServer = "https://c.example.com";
    in.ArchiveCryptoServerAccessCode = code;
    EXPECT_EQ(errText(app->SaveSettings(in)), signature::NormalizeEnhanceAccessCode(code).error().text());
  }
}

// The method as the page sends it: an empty one is the default, whatever
// was stored before.
TEST_F(SettingsTest, SignatureMethodOfASave) {
  auto app = env.make("archive");
  BindingTable table;
  registerApp(table, *app);
  CallContext call{Context::background()};
  // The table finds a method by this prefix followed by its name.
  const std::string prefix = "molvex/storage/internal/storage.App.";
  struct Case {
    const char* stored;
    const char* sent;
    const char* saved;
  } cases[] = {
      {"local", "", "molvex"},      {"custom", "", "molvex"},      {"molvex", "", "molvex"},
      {"molvex", "local", "local"}, {"local", "custom", "custom"}, {"custom", "molvex", "molvex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " -> '" + c.sent + "'");
    // The stored method is set through a direct save, then the page's save goes through the table
    // on top of it.
    Settings first = form(*app);
    first.ArchiveSignatureMethod = c.stored;
    ASSERT_TRUE(app->SaveSettings(first).has_value());
    // Starts from the whole answer of GetSettings and changes one member, so nothing else in the
    // save can affect the outcome.
    json::Value in = *table.dispatch(prefix + "GetSettings", {}, call);
    in.asObject().set("archiveSignatureMethod", c.sent);
    auto saved = table.dispatch(prefix + "SaveSettings", {in}, call);
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
    EXPECT_EQ(saved->find("archiveSignatureMethod")->asString(), c.saved);
    // The answer and the stored record are both checked, since a default filled in for the answer
    // alone would pass the line above.
    EXPECT_EQ(coreOf(*app).readSettings()->ArchiveSignatureMethod, c.saved);
  }
}

// One file serves all editions. Each edition is shown its own members, and a save may change no
// others, even when the form carries values for them.
TEST_F(SettingsTest, EditionsCannotChangeEachOthersMembers) {
  writeFile(R"({"archiveServer": "https://lab.example.com", "archiveFolder": "", "archiveTspUrl": "http://tsa",
                "backupProfiles": [{"id": "default", "serverUrl": "https://b.example.com", "outputDir": "/copies"}]})");
  auto backupApp = env.make("backup");
  Settings in = form(*backupApp);
  EXPECT_EQ(in.ArchiveServer, "");  // the backup view shows no archive member
  EXPECT_FALSE(in.ArchivePolicy.has_value());
  // Foreign members are ignored and not refused: the save succeeds and the stored address stays.
  in.ArchiveServer = "https://evil.example.com";
  in.ArchiveTSPURL = "";
  in.ArchiveEnabled = true;
  ASSERT_TRUE(backupApp->SaveSettings(in).has_value());
  // The combined edition is used to look at the record because it shows both halves.
  auto stored = coreOf(*env.make("combined")).readProfile();
  EXPECT_EQ(stored->ArchiveServer, "https://lab.example.com");
  EXPECT_EQ(stored->ArchiveTSPURL, "http://tsa");
  // Was sent as true and stays false, while the backup edition has switched on its own module.
  EXPECT_FALSE(stored->ArchiveEnabled);
  EXPECT_TRUE(stored->BackupEnabled);

  auto archiveApp = env.make("archive");
  Settings a = form(*archiveApp);
  EXPECT_TRUE(a.BackupProfiles.empty());  // the archive view shows no profile
  a.BackupProfiles.clear();
  // An empty list and a false switch from the archive page say nothing about the backup half, so
  // the stored profile has to survive this save.
  a.BackupEnabled = false;
  ASSERT_TRUE(archiveApp->SaveSettings(a).has_value());
  auto after = coreOf(*env.make("combined")).readProfile();
  ASSERT_EQ(after->BackupProfiles.size(), 1u);
  EXPECT_EQ(after->BackupProfiles[0].OutputDir, "/copies");
  EXPECT_TRUE(after->BackupEnabled);
  EXPECT_TRUE(after->ArchiveEnabled);
}

TEST_F(SettingsTest, LegacySingleProfileMigratesAndEmptyListStaysEmpty) {
  // The old form: one server, destination and code at the top level and no profile list. Reading
  // turns them into a single profile "default" with the time 03:00, without a save.
  writeFile(R"({"backupServer": "https://b.example.com", "backupDestination": "/copies", "backupAccessCode": ")" +
            std::string(64, 'a') + R"("})");
  auto app = env.make("backup");
  auto s = coreOf(*app).readSettings();
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->BackupProfiles.size(), 1u);
  EXPECT_EQ(s->BackupProfiles[0].ID, "default");
  EXPECT_EQ(s->BackupProfiles[0].ScheduleTime, "03:00");
  EXPECT_EQ(s->BackupProfiles[0].AccessCode, std::string(64, 'a'));
  EXPECT_TRUE(s->BackupKeyStored);
  auto view = app->GetSettings();
  EXPECT_TRUE(view->BackupProfiles[0].KeyStored);
  EXPECT_EQ(view->BackupProfiles[0].AccessCode, "");
  EXPECT_EQ(view->BackupAccessCode, "");

  // Saving moves the profile's code into the keychain and never writes the mirror's.
  ASSERT_TRUE(app->SaveSettings(*s).has_value());
  std::string text = fileText();
  EXPECT_EQ(text.find(std::string(64, 'a')), std::string::npos);
  // The code is stored under the profile's id, although the file had it at the top level.
  EXPECT_EQ(env.keychain->items()[key("accessCode", "default")], std::string(64, 'a'));

  // Deleting the last profile: [] is written and no profile comes back.
  Settings none = *coreOf(*app).readSettings();
  none.BackupProfiles.clear();
  ASSERT_TRUE(app->SaveSettings(none).has_value());
  // The written [] sets this file apart from the old form, where the list is missing and a profile
  // is made from the top-level members.
  EXPECT_NE(fileText().find("\"backupProfiles\": []"), std::string::npos);
  EXPECT_TRUE(coreOf(*app).readSettings()->BackupProfiles.empty());
}

// Works on a record in memory, with no file or keychain. The network password is set in both its
// stored and its typed form, and neither may get through.
TEST_F(SettingsTest, PublicViewReplacesEverySecretByItsFlag) {
  Settings s = defaultSettings();
  s.ArchiveAccessCode = "a";
  s.ArchiveCryptoServerAccessCode = "c";
  s.BackupAccessCode = "m";
  BackupProfile p;
  p.ID = "p1";
  p.AccessCode = "k";
  p.NetworkSecret = "n";
  p.NetworkPassword = "typed";
  p.ClearNetworkPassword = true;
  p.LegacySyncLock = true;
  s.BackupProfiles.push_back(p);
  Settings v = s.publicView();
  EXPECT_TRUE(v.ArchiveKeyStored && v.ArchiveCryptoServerKeyStored && v.BackupKeyStored);
  EXPECT_TRUE(v.BackupProfiles[0].KeyStored && v.BackupProfiles[0].NetworkPasswordStored);
  std::string text = json::compact(toJSON(v));
  // The one-letter secrets are searched with their quotes, because the bare letters also occur in
  // member names.
  for (const char* secret : {"\"a\"", "\"c\"", "\"m\"", "\"k\"", "\"n\"", "typed"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  EXPECT_FALSE(v.BackupProfiles[0].ClearNetworkPassword || v.BackupProfiles[0].LegacySyncLock);
  EXPECT_EQ(s.ArchiveAccessCode, "a");  // the record itself is unchanged
}

TEST_F(SettingsTest, OnlyConnectionChangesCancelTheSync) {
  auto app = env.make("archive");
  ASSERT_TRUE(app->SaveSettings(form(*app)).has_value());  // the first save switches the module on
  (void)coreOf(*app).archiveWake.wait(Context::background(), std::chrono::seconds(0));
  int cancels = 0;
  {
    // The cancel hook is shared state guarded by mu. The inner block gives the lock back before
    // the saves below, which are to call the hook.
    std::lock_guard lock(coreOf(*app).locks.mu);
    coreOf(*app).archiveCancel = [&] { ++cancels; };
  }
  Settings in = form(*app);
  in.FontSize = 16;
  ASSERT_TRUE(app->SaveSettings(in).has_value());
  EXPECT_EQ(cancels, 0);
  // With a zero timeout, wait just asks whether a wake is pending. A new font size must neither
  // stop a running sync nor start another.
  EXPECT_FALSE(coreOf(*app).archiveWake.wait(Context::background(), std::chrono::seconds(0)));

  Settings server = form(*app);
  server.ArchiveServer = "https://lab.example.com";
  ASSERT_TRUE(app->SaveSettings(server).has_value());
  // A new address makes the running sync outdated, so it is cancelled once and the scheduler is
  // woken to begin again.
  EXPECT_EQ(cancels, 1);
  EXPECT_TRUE(coreOf(*app).archiveWake.wait(Context::background(), std::chrono::seconds(0)));

  Settings folder = form(*app);
  // A changed folder counts as a connection change too, which brings the count to 2.
  std::string chosen = env.dir.path() + "/chosen";
  folder.ArchiveFolder = chosen;
  auto saved = app->SaveSettings(folder);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(cancels, 2);
}

TEST_F(SettingsTest, BoundMethodsByName) {
  auto app = env.make("archive");
  BindingTable table;
  registerApp(table, *app);
  CallContext call{Context::background()};
  auto got = table.dispatch("molvex/storage/internal/storage.App.GetSettings", {}, call);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->find("edition")->asString(), "archive");

  json::Value in = *got;
  in.asObject().set("archiveServer", "lab.example.com");
  in.asObject().set("archiveAccessCode", "page-code");
  auto saved = table.dispatch("molvex/storage/internal/storage.App.SaveSettings", {in}, call);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(saved->find("archiveKeyStored")->asBool(), true);
  // The code is left out of the answer altogether, so the lookup finds no member instead of an
  // empty string.
  EXPECT_EQ(saved->find("archiveAccessCode"), nullptr);

  // A wrong type sent by the page is answered as bad input. The same mistake in the stored file is
  // reported as a damaged file.
  auto bad =
      table.dispatch("molvex/storage/internal/storage.App.SaveSettings", {json::Object{{"fontSize", "big"}}}, call);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with(msg::kBadSettingsInput));

  auto opened = table.dispatch("molvex/storage/internal/storage.App.OpenArchiveFolder", {}, call);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  // The fake opener keeps a list of what it was asked to open, so one entry shows that the call
  // got through.
  ASSERT_EQ(env.opener->opened().size(), 1u);
}

}  // namespace
}  // namespace molvex::storage
