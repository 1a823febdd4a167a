#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "../archive/helpers.h"
#include "archive_env.h"
#include "base/time.h"
#include "storage/archive_journal.h"
#include "storage/messages.h"

namespace molvex::storage {
namespace {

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

// Issue operations that write the bundle exclusively and remember calls.
struct FakeIssues {
  std::vector<std::string> paths;
  std::vector<std::string> actors;
  ArchiveIssues make() {
    ArchiveIssues a;
    a.normalize = [](const IssueRequest& r) -> Result<IssueRequest> {
      if (r.Recipient.empty()) return fail("укажите получателя выдачи, до 200 символов");
      return r;
    };
    a.prepare = [this](const archive::Store&, const std::string& id, const std::string& path, const IssueRequest&,
                       const std::string& actor) -> Result<IssueResult> {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return fail(Error::fromErrno(path, errno));
      ::close(fd);
      paths.push_back(path);
      actors.push_back(actor);
      return IssueResult{path, "issue-" + id};
    };
    a.close = [this](const archive::Store&, const std::string& id, const std::string& actor, const std::string& kind,
                     const std::string& basis) -> Result<archive::Event> {
      actors.push_back(actor);
      return archive::Event{.Kind = kind, .IssueID = id, .Actor = actor, .CloseBasis = basis};
    };
    return a;
  }
};

class ArchiveJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.issues = issues.make();
    app = env.makeApp("archive");
    env.configure(*app);
    // One revision in the store: its folder and card as the store keeps them.
    store = coreOf(*app).folders.archiveFor(coreOf(*app).readSettings().value()).value();
  }
  ArchiveEnv env;
  FakeIssues issues;
  std::unique_ptr<App> app;
  archive::Store store;
  IssueRequest request{.Recipient = "Заказчик", .Basis = "письмо", .Documents = {"protocol.pdf"}};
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
  EXPECT_TRUE(issues.paths.empty());
}

TEST_F(ArchiveJournalTest, RequestIsCheckedBeforeTheEntry) {
  IssueRequest bad;
  EXPECT_EQ(errText(ArchiveService(*app).ExportArchiveToDirectory("no-such-entry", env.dir.path(), bad)),
            "укажите получателя выдачи, до 200 символов");
  // A valid request for a missing entry gets the store's error.
  EXPECT_FALSE(ArchiveService(*app).ExportArchiveToDirectory("no-such-entry", env.dir.path(), request));
  EXPECT_TRUE(issues.paths.empty());
}

class ArchiveIssueTest : public ArchiveJournalTest {
 protected:
  void SetUp() override {
    ArchiveJournalTest::SetUp();
    record = archive::test::makeRecord("12/3", 2, 7, FakeClock::kDefaultStart);
    archive::test::putRecord(store.Root, record);
  }
  archive::detail::Record record;
};

TEST_F(ArchiveIssueTest, ListsTheStore) {
  auto entries = ArchiveService(*app).ListArchive();
  ASSERT_TRUE(entries) << entries.error().text();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().Number, "12/3");
}

TEST_F(ArchiveIssueTest, CancelledDialogWritesNothing) {
  std::vector<std::string> asked;
  Collaborators c;
  c.keychain = env.keychain;
  c.clock = &env.clock;
  c.issues = issues.make();
  auto withDialog = std::make_unique<App>(
      env.root,
      [&](const Context&, const std::string& name) -> Result<std::string> {
        asked.push_back(name);
        return std::string();
      },
      ArchiveTransferDialogs{}, c);
  withEdition(*withDialog, "archive");
  auto r = ArchiveService(*withDialog).ExportArchive(Context::background(), record.entry.ID, request);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Path, "");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "Протокол-12_3-v2-" + formatLocalCompact(env.clock.now()) + ".zip");
  EXPECT_TRUE(issues.paths.empty());
}

TEST_F(ArchiveIssueTest, IssuesIntoAFolderUnderUniqueNames) {
  test::TempDir out;
  auto a = ArchiveService(*app).ExportArchiveToDirectory(record.entry.ID, out.path(), request);
  auto b = ArchiveService(*app).ExportArchiveToDirectory(record.entry.ID, out.path(), request);
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_NE(a->Path, b->Path);
  EXPECT_EQ(a->IssueID, "issue-" + record.entry.ID);
  EXPECT_TRUE(fs::exists(a->Path));
  EXPECT_EQ(issues.actors.front(), "lab-user");
  EXPECT_EQ(json::compact(toJSON(*a)), R"({"path":")" + a->Path + R"(","issueId":"issue-)" + record.entry.ID + R"("})");
}

TEST_F(ArchiveJournalTest, ConfirmRecordsDeliveryWithTheLocalActor) {
  auto e = ArchiveService(*app).ConfirmArchiveIssue("iss-1");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->Kind, "issue_delivered");
  EXPECT_EQ(e->IssueID, "iss-1");
  EXPECT_EQ(e->Actor, "lab-user");
  EXPECT_EQ(e->CloseBasis, "");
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
  EXPECT_EQ(r->Documents.size(), 2u);
  for (auto* bad : {R"([])", R"({"recipient":1})", R"({"documents":[1]})", R"({"other":"x"})"})
    EXPECT_EQ(errText(decodeIssueRequest(json::parse(bad).value())), "некорректные данные выдачи") << bad;
}

}  // namespace
}  // namespace molvex::storage
