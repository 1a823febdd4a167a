#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "../archive/helpers.h"
#include "archive/detail/codec.h"
#include "archive/detail/record.h"
#include "archive_env.h"
#include "base/sha256.h"
#include "base/time.h"
#include "storage/archive_issues.h"
#include "storage/archive_journal.h"
#include "storage/messages.h"

namespace molvex::storage {
namespace {

using archive::IssueRequest;
using archive::IssueResult;

TEST(BundleNameTest, Cleaning) {
  SystemTime at = FakeClock::kDefaultStart;
  std::string stamp = formatLocalCompact(at);
  struct Case {
    std::string number, want;
  } cases[] = {
      {"12/3:4", "12_3_4"}, {"a\\b*c?d\"e<f>g|h", "a_b_c_d_e_f_g_h"}, {"tab\there", "tab_here"}, {" .. . ", ""},
      {". №5-А .", "№5-А"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bundleName(c.number, 3, at), "Протокол-" + c.want + "-v3-" + stamp + ".zip") << c.number;
  EXPECT_EQ(bundleName("...", 1, at), "Протокол--v1-" + stamp + ".zip");
  EXPECT_EQ(stamp.size(), 15u);
  EXPECT_EQ(stamp[8], '-');
}

TEST(BundleNameTest, ShorteningKeepsWholeCharacters) {
  std::string number;
  for (int i = 0; i < 100; ++i) number += "Ж";  // 200 bytes
  number = "x" + number;                        // odd offset: 160 falls inside a letter
  std::string cut = shortenBundleNumber(number, 160);
  EXPECT_EQ(cut.size(), 159u);
  EXPECT_TRUE(cut.ends_with("Ж"));
}

// One revision imported from a real package into the store of the
// configured server.
class ArchiveJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = env.makeApp("archive");
    env.configure(*app);
    store = coreOf(*app).folders.archiveFor(coreOf(*app).readSettings().value()).value();
  }
  void importPackage() {
    auto e = store.import(archive::test::package(fixtures.path(), "valid"));
    ASSERT_TRUE(e) << e.error().text();
    entry = *e;
  }
  std::string packageHash() const {
    return archive::detail::readRecord(store.Root + "/packages", entry.ID).value().PackageHash;
  }
  archive::Event issueRecord(const std::string& issueID) const {
    archive::Event e;
    auto v = archive::detail::readJSONFile(store.Root + "/events/event-issue-" + issueID + ".json");
    EXPECT_TRUE(v) << v.error().text();
    if (v) {
      EXPECT_TRUE(archive::detail::decode(*v, e, false));
    }
    return e;
  }

  ArchiveEnv env;
  test::TempDir fixtures;
  test::TempDir out;
  std::unique_ptr<App> app;
  archive::Store store;
  archive::Entry entry;
  IssueRequest request{.Recipient = " Заказчик ", .Basis = "письмо", .Documents = std::nullopt};
};

TEST_F(ArchiveJournalTest, BackupEditionRefusesEverything) {
  auto backup = env.makeApp("backup");
  std::string want = "электронный архив доступен в программе Molvex Архив";
  EXPECT_EQ(errText(ArchiveService(*backup).ListArchive()), want);
  EXPECT_EQ(errText(ArchiveService(*backup).ListArchiveEvents()), want);
  EXPECT_EQ(errText(ArchiveService(*backup).ExportArchive(Context::background(), "id", request)), want);
  EXPECT_EQ(errText(ArchiveService(*backup).ExportArchiveToDirectory("id", env.dir.path(), request)), want);
  EXPECT_EQ(errText(ArchiveService(*backup).ConfirmArchiveIssue("id")), want);
}

TEST_F(ArchiveJournalTest, EmptyStoreListsNothing) {
  auto entries = ArchiveService(*app).ListArchive();
  ASSERT_TRUE(entries) << entries.error().text();
  EXPECT_TRUE(entries->empty());
  auto events = ArchiveService(*app).ListArchiveEvents();
  ASSERT_TRUE(events) << events.error().text();
  EXPECT_TRUE(events->empty());
}

TEST_F(ArchiveJournalTest, ModuleOffInTheCombinedEdition) {
  auto combined = env.makeApp("combined");
  Settings in = coreOf(*combined).readProfile().value();
  in.ArchiveEnabled = false;
  ASSERT_TRUE(combined->SaveSettings(in));
  EXPECT_EQ(errText(ArchiveService(*combined).ListArchive()), "электронный архив выключен на этом компьютере");
}

TEST_F(ArchiveJournalTest, DirectoryChecksComeFirst) {
  for (std::string folder : {"", "rel/dir", "./x"})
    EXPECT_EQ(errText(ArchiveService(*app).ExportArchiveToDirectory("id", folder, request)),
              "выберите папку для сохранения копий");
}

TEST_F(ArchiveJournalTest, RequestIsCheckedBeforeTheEntry) {
  IssueRequest bad;
  EXPECT_EQ(errText(ArchiveService(*app).ExportArchiveToDirectory("no-such-entry", out.path(), bad)),
            "укажите получателя выдачи, до 200 символов");
  IssueRequest noKinds{"a", "b", std::vector<std::string>{}};
  EXPECT_EQ(errText(ArchiveService(*app).ExportArchiveToDirectory("no-such-entry", out.path(), noKinds)),
            "выберите хотя бы один вид документов для выдачи");
  // A valid request for a missing entry gets the store's error.
  EXPECT_EQ(errText(ArchiveService(*app).ExportArchiveToDirectory("no-such-entry", out.path(), request)),
            "некорректный идентификатор комплекта");
  EXPECT_TRUE(std::filesystem::is_empty(out.path()));
}

TEST_F(ArchiveJournalTest, ListsTheStore) {
  importPackage();
  auto entries = ArchiveService(*app).ListArchive();
  ASSERT_TRUE(entries) << entries.error().text();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().Number, "12/34-П");
}

// The bundle save dialog of the window, injected: what it was offered, and
// the path it answers.
struct Dialog {
  std::vector<std::string> offered;
  std::string answer;
  SaveBundleFn fn() {
    return [this](const Context&, const std::string& name) -> Result<std::string> {
      offered.push_back(name);
      return answer;
    };
  }
};

std::unique_ptr<App> appWithDialog(ArchiveEnv& env, Dialog& dialog) {
  Collaborators c;
  c.keychain = env.keychain;
  c.clock = &env.clock;
  c.userName = [] { return Result<std::string>("lab-user"); };
  auto withDialog = std::make_unique<App>(env.root, dialog.fn(), ArchiveTransferDialogs{}, c);
  withEdition(*withDialog, "archive");
  return withDialog;
}

TEST_F(ArchiveJournalTest, CancelledDialogWritesNothing) {
  importPackage();
  Dialog dialog;
  auto withDialog = appWithDialog(env, dialog);
  auto r = ArchiveService(*withDialog).ExportArchive(Context::background(), entry.ID, request);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Path, "");
  EXPECT_EQ(r->IssueID, "");
  ASSERT_EQ(dialog.offered.size(), 1u);
  EXPECT_EQ(dialog.offered[0], "Протокол-12_34-П-v2-" + formatLocalCompact(env.clock.now()) + ".zip");
  EXPECT_FALSE(fs::exists(store.Root + "/events"));
}

TEST_F(ArchiveJournalTest, IssuesToTheFileTheDialogChose) {
  importPackage();
  Dialog dialog{.answer = out.file("Выдача.zip")};
  auto withDialog = appWithDialog(env, dialog);
  auto r = ArchiveService(*withDialog).ExportArchive(Context::background(), entry.ID, request);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Path, out.file("Выдача.zip"));
  EXPECT_EQ(sha256Hex(test::readTestFile(r->Path)), packageHash());
  archive::Event e = issueRecord(r->IssueID);
  EXPECT_EQ(e.Kind, "issue_prepared");
  EXPECT_EQ(e.Recipient, "Заказчик");
  EXPECT_EQ(e.Actor, "lab-user");
  EXPECT_EQ(e.FileName, "Выдача.zip");

  // The same name again: the file stays, and the user is told to pick another.
  auto again = ArchiveService(*withDialog).ExportArchive(Context::background(), entry.ID, request);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().text().starts_with("файл выдачи с таким именем уже есть, выберите другое имя: "))
      << again.error().text();
  EXPECT_EQ(sha256Hex(test::readTestFile(r->Path)), packageHash());
}

TEST_F(ArchiveJournalTest, IssuesIntoAFolderUnderUniqueNames) {
  importPackage();
  auto a = ArchiveService(*app).ExportArchiveToDirectory(entry.ID, out.path(), request);
  auto b = ArchiveService(*app).ExportArchiveToDirectory(entry.ID, out.path(), request);
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_NE(a->Path, b->Path);
  EXPECT_NE(a->IssueID, b->IssueID);
  EXPECT_EQ(a->IssueID.size(), 32u);
  EXPECT_EQ(sha256Hex(test::readTestFile(a->Path)), packageHash());
  EXPECT_EQ(issueRecord(a->IssueID).Actor, "lab-user");
  EXPECT_EQ(json::compact(toJSON(*a)), R"({"path":")" + a->Path + R"(","issueId":")" + a->IssueID + R"("})");
  // Inside the archive folder it is refused.
  EXPECT_EQ(errText(ArchiveService(*app).ExportArchiveToDirectory(entry.ID, store.ExportBoundary, request)),
            "файл выдачи должен находиться вне каталога архива");
}

TEST_F(ArchiveJournalTest, ConfirmRecordsDeliveryWithTheLocalActor) {
  importPackage();
  auto issued = ArchiveService(*app).ExportArchiveToDirectory(entry.ID, out.path(), request);
  ASSERT_TRUE(issued) << issued.error().text();
  auto e = ArchiveService(*app).ConfirmArchiveIssue(issued->IssueID);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->Kind, "issue_delivered");
  EXPECT_EQ(e->IssueID, issued->IssueID);
  EXPECT_EQ(e->Actor, "lab-user");
  EXPECT_EQ(e->CloseBasis, "");
  auto again = ArchiveService(*app).ConfirmArchiveIssue(issued->IssueID);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *e);
  EXPECT_EQ(errText(ArchiveService(*app).ConfirmArchiveIssue("iss-1")), "не удалось определить выдачу или сотрудника");
  auto events = ArchiveService(*app).ListArchiveEvents();
  ASSERT_TRUE(events) << events.error().text();
  EXPECT_EQ(events->size(), 3u);
}

TEST_F(ArchiveJournalTest, LocalActorFallsBack) {
  EXPECT_EQ(ArchiveService(*app).localActor(), "lab-user");
  env.userName = " \t ";
  EXPECT_EQ(ArchiveService(*env.makeApp("archive")).localActor(), "Локальный пользователь");
  auto real = newAppWithCollaborators(env.root, Collaborators{.keychain = env.keychain});
  EXPECT_FALSE(ArchiveService(*real).localActor().empty());
}

TEST(FolderBundlePathTest, UniqueNamesInARealFolderOnly) {
  test::TempDir dir;
  archive::Entry e{.Number = "12/3", .Version = 2};
  SystemTime at = FakeClock::kDefaultStart;
  auto a = folderBundlePath(dir.path(), e, at), b = folderBundlePath(dir.path(), e, at);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  std::string prefix = dir.path() + "/Протокол-12_3-v2-" + formatLocalCompact(at) + "-";
  EXPECT_TRUE(a->starts_with(prefix)) << *a;
  std::string suffix = a->substr(prefix.size());
  ASSERT_EQ(suffix.size(), 12u + 4u);
  EXPECT_TRUE(suffix.ends_with(".zip"));
  for (char c : suffix.substr(0, 12)) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7')) << c;

  std::string longNumber;
  for (int i = 0; i < 100; ++i) longNumber += "Ж";
  auto cut = folderBundlePath(dir.path(), archive::Entry{.Number = "x" + longNumber, .Version = 1}, at);
  ASSERT_TRUE(cut);
  EXPECT_NE(cut->find("-x" + longNumber.substr(0, 158) + "-v1-"), std::string::npos);

  std::string want = "папка для сохранения копий должна быть существующим каталогом";
  EXPECT_EQ(errText(folderBundlePath(dir.path() + "/missing", e, at)), want);
  test::writeTestFile(dir.file("file"), "x");
  EXPECT_EQ(errText(folderBundlePath(dir.file("file"), e, at)), want);
  ASSERT_EQ(::symlink(dir.path().c_str(), dir.file("link").c_str()), 0);
  EXPECT_EQ(errText(folderBundlePath(dir.file("link"), e, at)), want);
}

TEST(IssueRequestTest, Decoding) {
  auto r = decodeIssueRequest(json::parse(R"({"recipient":"A","basis":"B","documents":["x","y"]})").value());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Documents, (std::vector<std::string>{"x", "y"}));
  for (auto* whole : {R"({"recipient":"A"})", R"({"documents":null})"})
    EXPECT_EQ(decodeIssueRequest(json::parse(whole).value())->Documents, std::nullopt) << whole;
  EXPECT_EQ(decodeIssueRequest(json::parse(R"({"documents":[]})").value())->Documents, std::vector<std::string>{});
  for (auto* bad : {R"([])", R"({"recipient":1})", R"({"documents":[1]})", R"({"other":"x"})"})
    EXPECT_EQ(errText(decodeIssueRequest(json::parse(bad).value())), "некорректные данные выдачи") << bad;
}

}  // namespace
}  // namespace molvex::storage
