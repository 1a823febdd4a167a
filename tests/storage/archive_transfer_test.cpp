// The archive transfer of the storage service: exported from the store of
// one storage root and imported into another through the bound methods with
// injected dialogs; an existing file, a cancelled dialog, worker mode, the
// backup edition, an archive that is off, and a pull holding the job lock
// (util-linux flock).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "../archive/helpers.h"
#include "archive_env.h"
#include "base/time.h"
#include "storage/archive_service.h"
#include "storage/archive_transfer.h"
#include "storage/bindings.h"
#include "storage/detail/core.h"

namespace molvex::storage {
namespace {

namespace stdfs = std::filesystem;

// A fixed day for the retention dates in SetUp: 2025-06-09 already lies before it and 2040-01-01
// far after it, so the outcome of destroy does not depend on the machine's clock.
const SystemTime kToday = archive::test::at("2025-06-10T12:00:00Z");

// Maps each regular file's path, relative to root, to its bytes, so two stores compare with one
// EXPECT_EQ. Directories are not entered, so an empty one goes unnoticed. A root that cannot be
// opened sets ec and gives the end iterator, hence an empty map.
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec); it != stdfs::recursive_directory_iterator(); ++it) {
    const std::string rel = stdfs::relative(it->path(), root).string();
    // Lock files are left out, so two stores with the same records compare equal whatever locks
    // were taken in either.
    if (rel == "locks" || rel.starts_with("locks/")) continue;
    if (it->is_regular_file()) out[rel] = test::readTestFile(it->path().string());
  }
  return out;
}

// Dialog answers and what the service offered.
struct Dialogs {
  // One entry per save dialog, so an empty list shows that the service stopped before asking.
  std::vector<std::string> offered;
  // Left empty, these answers stand for a dialog the user cancelled.
  std::string save, open;
  int opened = 0;
  // The lambdas hold this, so the Dialogs object must stay where it is and outlive the App that
  // receives them.
  ArchiveTransferDialogs fns() {
    return {.save = [this](const Context&, const std::string& name) -> Result<std::string> {
              offered.push_back(name);
              return save;
            },
            .open = [this](const Context&) -> Result<std::string> {
              ++opened;
              return open;
            }};
  }
};

// One storage root with its App. The order of the members matters: env and dialogs are declared
// before app, so they are destroyed after it, and app keeps pointers into both.
struct Side {
  ArchiveEnv env;
  Dialogs dialogs;
  std::unique_ptr<App> app;
  archive::Store store;

  explicit Side(bool withDialogs = true, std::string_view edition = "archive") {
    Collaborators c;
    c.keychain = env.keychain;
    c.clock = &env.clock;
    c.storeHasHistory = [](const archive::Store&) -> Result<bool> { return false; };
    c.userName = [] { return Result<std::string>("lab-user"); };
    // Without dialogs the App gets empty functions, which is how the tests play worker mode.
    app = std::make_unique<App>(env.root, nullptr, withDialogs ? dialogs.fns() : ArchiveTransferDialogs{}, c);
    withEdition(*app, edition);
    // In the backup edition nothing is configured and store stays default-constructed, so a test
    // must not use it on such a side.
    if (edition != "backup") {
      env.configure(*app);
      store = coreOf(*app).folders.archiveFor(coreOf(*app).readSettings().value()).value();
    }
  }
  ArchiveTransferService face() { return ArchiveTransferService(*app); }
};

class ArchiveTransferTest : public ::testing::Test {
 protected:
  // Fills the sending store with varied content: a retention date, a signed scan, a prepared issue
  // and a destroyed record. Three issues are imported and one is destroyed, which leaves the two
  // records that the transfers count.
  void SetUp() override {
    const archive::Store& s = from.store;
    auto valid = s.import(archive::test::issueFixture("valid"));
    ASSERT_TRUE(valid) << valid.error().text();
    ASSERT_TRUE(s.import(archive::test::issueFixture("kinds")));
    ASSERT_TRUE(s.setRetention(valid->ID, {"2040-01-01", "приказ № 7"}, "ivanov", kToday));
    ASSERT_TRUE(
        s.signScan(valid->ID, "scans/page2.pdf", std::string(40, 'B'), "Иванова", "", archive::test::opensslSigner()));
    // The issued ZIP goes to out and not into the store, so it is no part of the trees compared
    // later.
    ASSERT_TRUE(s.prepareIssue(valid->ID, out.file("issued.zip"), {"ООО «Заказчик»", "письмо", {}}, "ivanova"));
    auto noact = s.import(archive::test::issueFixture("noact"));
    ASSERT_TRUE(noact);
    // The retention date is one day before kToday, so the term has run out when destroy is called
    // on the next line with the same day.
    ASSERT_TRUE(s.setRetention(noact->ID, {"2025-06-09", "истёк"}, "ivanov", kToday));
    ASSERT_TRUE(s.destroy(noact->ID, {"А-5", "2025-06-10", "акт", noact->Number}, "ivanov", kToday));
  }

  test::TempDir out;
  // Two independent sides, each with its own environment, clock and storage root; SetUp fills from
  // and leaves to empty.
  Side from, to;
};

TEST_F(ArchiveTransferTest, RoundTripBetweenTwoStorageRoots) {
  from.dialogs.save = out.file("transfer.zip");
  auto exported = from.face().ExportArchiveTransfer(Context::background());
  ASSERT_TRUE(exported) << exported.error().text();
  EXPECT_EQ(*exported, (ArchiveTransferResult{out.file("transfer.zip"), 2}));
  // The offered name carries local time, so the expected one is built with the same formatter from
  // the side's own clock and holds in any time zone.
  EXPECT_EQ(from.dialogs.offered,
            std::vector<std::string>{"Архив-Molvex-" + formatLocalCompact(from.env.clock.now()) + ".zip"});
  // An independent reader tests the ZIP, so the check does not rest on the import code agreeing
  // with the export code.
  auto unzip = archive::test::run({"unzip", "-t", out.file("transfer.zip")});
  EXPECT_EQ(unzip.status, 0) << unzip.out;

  to.dialogs.open = out.file("transfer.zip");
  auto imported = to.face().ImportArchiveTransfer(Context::background());
  ASSERT_TRUE(imported) << imported.error().text();
  EXPECT_EQ(*imported, (ArchiveTransferResult{out.file("transfer.zip"), 2}));
  // Compares names and bytes of all files outside locks. Two empty trees would match as well; the
  // list of two records below rules that out.
  EXPECT_EQ(tree(to.store.Root), tree(from.store.Root));
  auto listed = ArchiveService(*to.app).ListArchive();
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(listed->size(), 2u);

  // Imported again: the archive is no longer empty.
  EXPECT_EQ(errText(to.face().ImportArchiveTransfer(Context::background())),
            "в выбранной папке уже есть локальный архив или журнал");
}

// The dialog hands over a path that is already taken, so the refusal has to come from the service
// itself, before it writes a byte.
TEST_F(ArchiveTransferTest, AnExistingFileIsLeftAndTheUserAskedForAnotherName) {
  test::writeTestFile(out.file("taken.zip"), "old bytes");
  from.dialogs.save = out.file("taken.zip");
  EXPECT_EQ(errText(from.face().ExportArchiveTransfer(Context::background())),
            "ZIP с таким именем уже существует. Выберите другое имя");
  EXPECT_EQ(test::readTestFile(out.file("taken.zip")), "old bytes");
}

TEST_F(ArchiveTransferTest, DialogsEditionsAndSettings) {
  // Cancelled dialogs: nothing happens.
  auto cancelled = from.face().ExportArchiveTransfer(Context::background());
  // A cancelled dialog is a success with an empty path and zero records, not an error.
  ASSERT_TRUE(cancelled) << cancelled.error().text();
  EXPECT_EQ(*cancelled, ArchiveTransferResult{});
  auto opened = to.face().ImportArchiveTransfer(Context::background());
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, ArchiveTransferResult{});
  // Shows that the import did ask and took the empty answer, and did not return early for another
  // reason.
  EXPECT_EQ(to.dialogs.opened, 1);

  Side worker(false);
  EXPECT_EQ(errText(worker.face().ExportArchiveTransfer(Context::background())),
            "сохранение ZIP доступно в основном окне приложения");
  EXPECT_EQ(errText(worker.face().ImportArchiveTransfer(Context::background())),
            "открытие ZIP доступно в основном окне приложения");

  Side backup(true, "backup");
  EXPECT_EQ(errText(backup.face().ExportArchiveTransfer(Context::background())), errArchiveEdition.text());
  EXPECT_EQ(errText(backup.face().ImportArchiveTransfer(Context::background())), errArchiveEdition.text());
  // Both counts are zero, so the edition is checked before a dialog is shown.
  EXPECT_EQ(backup.dialogs.opened + backup.dialogs.offered.size(), 0u);

  // The combined edition with the archive switched off.
  Side combined(true, "combined");
  Settings off = coreOf(*combined.app).readProfile().value();
  off.ArchiveEnabled = false;
  auto saved = combined.app->SaveSettings(off);
  ASSERT_TRUE(saved) << saved.error().text();
  // The dialog would give a usable path, so an export that ignored the switched-off archive would
  // leave off.zip behind for the last check to find.
  combined.dialogs.save = out.file("off.zip");
  EXPECT_EQ(errText(combined.face().ExportArchiveTransfer(Context::background())),
            "сначала включите архив, укажите HTTPS-адрес Molvex и сохраните настройки");
  EXPECT_FALSE(stdfs::exists(out.file("off.zip")));
}

TEST_F(ArchiveTransferTest, ARunningPullKeepsTheTransferOut) {
  from.dialogs.save = out.file("transfer.zip");
  // Makes a valid ZIP first, so that the import below can be refused for the lock alone and can
  // succeed once the lock is gone.
  ASSERT_TRUE(from.face().ExportArchiveTransfer(Context::background()));
  to.dialogs.open = out.file("transfer.zip");
  from.dialogs.save = out.file("second.zip");
  {
    // The jobs folders may not exist yet, and the outside process needs them to create its lock
    // file in.
    ASSERT_TRUE(fs::makeDirs(jobsFolder(to.env.root)));
    ASSERT_TRUE(fs::makeDirs(jobsFolder(from.env.root)));
    archive::test::OutsideLock pull(jobLockPath(to.env.root, "archive"));
    EXPECT_EQ(errText(to.face().ImportArchiveTransfer(Context::background())),
              "идёт синхронизация архива. Повторите перенос после её завершения");
    // The refused import has not even created the store's folder, which leaves the later attempt a
    // clean start.
    EXPECT_FALSE(stdfs::exists(to.store.Root));
    archive::test::OutsideLock pull2(jobLockPath(from.env.root, "archive"));
    EXPECT_EQ(errText(from.face().ExportArchiveTransfer(Context::background())),
              "идёт синхронизация архива. Повторите перенос после её завершения");
    EXPECT_FALSE(stdfs::exists(out.file("second.zip")));
  }
  // Both locks went with the block above, and the import that was just refused now succeeds with
  // the same dialog answer.
  EXPECT_TRUE(to.face().ImportArchiveTransfer(Context::background()));
}

TEST_F(ArchiveTransferTest, BoundByName) {
  BindingTable table;
  registerStorage(table, *from.app);
  CallContext call{Context::background()};
  from.dialogs.save = out.file("bound.zip");
  auto got = table.dispatch(std::string(kBindingPrefix) + "ExportArchiveTransfer", {}, call);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(json::compact(*got), json::compact(json::Object{{"path", out.file("bound.zip")}, {"records", 2}}));
  // The method takes no arguments from the page, so a call with one is refused and the argument is
  // not silently dropped.
  auto extra = table.dispatch(std::string(kBindingPrefix) + "ImportArchiveTransfer", {json::Value("x")}, call);
  EXPECT_FALSE(extra);
}

}  // namespace
}  // namespace molvex::storage
