// What a start finds in the stages that ended runs left beside the
// installed place, and what it puts back and removes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/executable.h"
#include "fakes/child_process.h"
#include "feed_fixture.h"
#include "helper_fixture.h"
#include "selfupdate/helper.h"
#include "selfupdate/update.h"
#include "support/tempdir.h"

namespace molvex::selfupdate::test {
namespace {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;

// One stage beside the place, as a run left it, and what the next start
// does with it: the recorded bundle goes back only from a stage no run
// holds, only when its new version was not confirmed, only whole, and
// never a candidate; the stage goes once a whole bundle stands in place
// and its "previous" is not needed; under the listing orders in turn, and
// where the start moves or removes something, with it killed at each
// rename, unlink and rmdir before the one after.
TEST(InstallerRecovery, AStageNoRunHoldsIsSettled) {
  enum Place { Empty, Old, New, Broken };
  // Beside the usual stage left by a killed run.
  enum Also {
    Nothing,
    NoRecord,
    EmptyRecord,
    CutRecord,
    PreviousInPart,
    Confirmed,
    LiveRun,
    HelperAtWork,
    NotOurs,
    OpenToOthers,
    BadToken
  };
  struct Row {
    const char* name;
    Place place;         // what stands in place before the start
    bool previous;       // the stage holds "previous"
    bool recordNamesIt;  // the stage's record names that "previous" (false: the one in place)
    Also also;
    const char* after;  // "old", "new" or "" for nothing in place afterwards
    bool stageStays;
    bool fails = false;   // the start reports what it left
    bool killed = false;  // that start is also killed at each step
  };
  const std::vector<Row> rows{
      {"killed between two renames", Empty, true, true, Nothing, "old", false, false, true},
      {"a new version never confirmed", New, true, true, Nothing, "old", false, false, true},
      {"a new version in part", Broken, true, true, Nothing, "old", false},
      {"a confirmed new version", New, true, true, Confirmed, "new", false, false, true},
      {"the candidate or a rolled back new version as previous", Old, true, false, Nothing, "old", false},
      {"the old bundle in place", Old, false, false, Nothing, "old", false},
      {"no swap began", Old, true, false, NoRecord, "old", true},
      {"no swap began, nothing moved", Old, false, false, NoRecord, "old", false},
      {"killed at the write of the record", Old, false, false, EmptyRecord, "old", false, false, true},
      {"a record cut short, nothing moved", Old, false, false, CutRecord, "old", false},
      {"a record cut short beside a previous", Old, true, false, CutRecord, "old", true, true},
      {"the previous bundle in part, nothing in place", Empty, true, true, PreviousInPart, "", true},
      {"the previous bundle in part, a new version in place", New, true, true, PreviousInPart, "new", false, false,
       true},
      {"a live run", New, true, true, LiveRun, "new", true},
      {"a helper at work", Empty, true, true, HelperAtWork, "", true},
      {"not a bundle of this program", Empty, true, true, NotOurs, "", true},
      {"a stage others can enter", Empty, true, true, OpenToOthers, "", true},
      {"a stage with a bad token", Empty, true, true, BadToken, "", true},
  };
  for (const Row& r : rows) {
    {
      SCOPED_TRACE(r.name);
      molvex::test::TempDir dir;
      const std::string home = sfs::canonical(dir.path());
      const std::string installed = home + "/Molvex Pelorin.app";
      const std::string lockFile = home + "/.molvex-pelorin-update.lock";
      const std::string token = r.also == BadToken ? std::string(26, 'r') : std::string(26, 'R');
      const std::string stage = home + "/.molvex-pelorin-update-" + token;
      std::optional<InstallerStage> live;
      auto prepare = [&] {
        live.reset();
        for (const auto& e : sfs::directory_iterator(home))
          if (e.path() != lockFile) sfs::remove_all(e.path());
        ASSERT_EQ(::mkdir(stage.c_str(), 0700), 0);
        // The old bundle, recorded where the swap found it; then moved.
        makeBundle(installed, "old");
        if (r.also == EmptyRecord) writeTestFile(stage + "/installed-before", "");
        if (r.also == CutRecord) writeTestFile(stage + "/installed-before", "2049:1234");
        if (r.also != NoRecord && r.also != EmptyRecord && r.also != CutRecord) {
          ASSERT_TRUE(writeInstallerPreviousRecord(stage, installed));
        }
        if (r.previous && r.recordNamesIt) sfs::rename(installed, stage + "/previous");
        if (r.previous && !r.recordNamesIt) makeBundle(stage + "/previous", "new");
        if (r.also == PreviousInPart) sfs::remove(stage + "/previous/which");
        if (r.place == New) makeBundle(installed, "new");
        if (r.place == Broken) sfs::create_directories(installed + "/Contents");
        if (r.also == Confirmed) writeTestFile(stage + "/confirmed", token + ":3.0.6");
        if (r.also == NotOurs) writeTestFile(stage + "/previous/Contents/Info.plist", "<plist/>");
        writeTestFile(stage + "/download", "package");
        ASSERT_EQ(::chmod(stage.c_str(), r.also == OpenToOthers ? 0755 : 0700), 0);
        if (r.also == LiveRun) {
          auto shared = holdInstallerStage(stage);
          ASSERT_TRUE(shared);
          live.emplace(std::move(*shared));
        }
      };
      std::optional<molvex::test::ChildProcess> holder;
      if (r.also == HelperAtWork) {
        holder.emplace(std::vector<std::string>{"/usr/bin/flock", lockFile, "sleep", "60"});
        for (int i = 0; i < 100 && lockInstallation(home); ++i) std::this_thread::sleep_for(50ms);
      }
      auto start = [&] { (void)recoverInstallation(home, "Molvex Pelorin.app"); };
      auto nextStart = [&](const std::string& what, bool, const ListingOrder& order) {
        SCOPED_TRACE(what);
        molvex::test::FaultFileSystem files;
        fs::ScopedFileSystem scope(files);
        files.listOrder(order.order, order.seed);
        auto settled = recoverInstallation(home, "Molvex Pelorin.app");
        ASSERT_EQ(!settled, r.fails) << (settled ? "" : settled.error().text());
        if (settled) {
          EXPECT_EQ(*settled, r.also != HelperAtWork);
        }
        EXPECT_EQ(bundleAt(installed), r.after);
        EXPECT_EQ(sfs::exists(stage), r.stageStays);
        std::vector<std::string> beside;
        for (const auto& e : sfs::directory_iterator(home))
          if (e.path() != lockFile && e.path() != stage) beside.push_back(e.path().filename());
        EXPECT_EQ(beside, std::vector<std::string>(r.after[0] ? 1 : 0, "Molvex Pelorin.app"));
      };
      if (r.killed) {
        atEveryKill(false, true, prepare, start, nextStart);
      } else {
        static size_t turn = 0;
        prepare();
        nextStart("not killed", false, listingOrders()[turn++ % listingOrders().size()]);
      }
    }
  }
}

// Two updates killed one after the other, the later one's stage holding
// the earlier one's new version as its "previous": the start goes back to
// the bundle installed before both, whichever stage sorts or lists first,
// unless the later new version confirmed its launch.
TEST(InstallerRecovery, StagesOfSeveralEndedRunsGoBackToTheLastConfirmedBundle) {
  for (const bool laterConfirmed : {false, true}) {
    for (const ListingOrder& order : listingOrders()) {
      const char first = order.order == molvex::test::ListOrder::Reversed ? 'Z' : 'A';
      SCOPED_TRACE(std::string(laterConfirmed ? "later confirmed, " : "none confirmed, ") + order.name);
      molvex::test::TempDir dir;
      const std::string home = sfs::canonical(dir.path());
      const std::string installed = home + "/Molvex Pelorin.app";
      const std::string earlier = home + "/.molvex-pelorin-update-" + std::string(26, first);
      const std::string later = home + "/.molvex-pelorin-update-" + std::string(26, first == 'A' ? 'Z' : 'A');
      ASSERT_EQ(::mkdir(earlier.c_str(), 0700), 0);
      ASSERT_EQ(::mkdir(later.c_str(), 0700), 0);
      // The earlier update: "old" moved to its previous, "stale" put in place.
      makeBundle(installed, "old");
      ASSERT_TRUE(writeInstallerPreviousRecord(earlier, installed));
      sfs::rename(installed, earlier + "/previous");
      const timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (earlier + "/installed-before").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
      // The later one: that version moved aside, "new" in place.
      makeBundle(installed, "stale");
      ASSERT_TRUE(writeInstallerPreviousRecord(later, installed));
      sfs::rename(installed, later + "/previous");
      makeBundle(installed, "new");
      if (laterConfirmed) writeTestFile(later + "/confirmed", std::string(26, first == 'A' ? 'Z' : 'A') + ":3.0.6");

      molvex::test::FaultFileSystem files;
      fs::ScopedFileSystem scope(files);
      files.listOrder(order.order, order.seed);
      auto settled = recoverInstallation(home, "Molvex Pelorin.app");
      ASSERT_TRUE(settled) << settled.error().text();
      EXPECT_EQ(bundleAt(installed), laterConfirmed ? "new" : "old");
      EXPECT_FALSE(sfs::exists(earlier));
      EXPECT_FALSE(sfs::exists(later));
    }
  }
}

// The launch of another installed copy beside the empty place puts the
// bundle back: every stage beside the running bundle is looked at.
TEST(InstallerRecovery, TheNextLaunchPutsTheBundleBack) {
  molvex::test::TempDir dir;
  const std::string home = sfs::canonical(dir.path());
  const std::string stage = home + "/.molvex-pelorin-update-" + std::string(26, 'L');
  ASSERT_EQ(::mkdir(stage.c_str(), 0700), 0);
  makeBundle(home + "/Molvex Pelorin.app", "old");
  ASSERT_TRUE(writeInstallerPreviousRecord(stage, home + "/Molvex Pelorin.app"));
  sfs::rename(home + "/Molvex Pelorin.app", stage + "/previous");
  const std::string other = home + "/Molvex Pelorin 2.app";
  const std::string exe = other + "/Contents/MacOS/MolvexPelorin";
  sfs::create_directories(sfs::path(exe).parent_path());
  writeTestFile(exe, "");
  writeTestFile(other + "/Contents/Info.plist", bundlePlist("3.0.5"));
  setRunningExecutableForTest([exe]() -> Result<std::string> { return exe; });
  EXPECT_FALSE(HandleInstaller({}).has_value());
  setRunningExecutableForTest({});
  EXPECT_EQ(bundleAt(home + "/Molvex Pelorin.app"), "old");
  EXPECT_FALSE(sfs::exists(stage));
}

// A record whose place is another bundle standing beside (a damaged or
// foreign record): the settling for this place moves neither bundle and
// leaves that stage as it is. A start of a copy beside settles a place
// that holds the very candidate its stage's swap put there.
TEST(InstallerRecovery, ARecordNamingAnotherBundleMovesNothing) {
  for (const bool damaged : {true, false}) {
    SCOPED_TRACE(damaged ? "the record names the copy" : "a start of the copy");
    molvex::test::TempDir dir;
    const std::string home = sfs::canonical(dir.path());
    const std::string stage = home + "/.molvex-pelorin-update-" + std::string(26, 'R');
    ASSERT_EQ(::mkdir(stage.c_str(), 0700), 0);
    const std::string place = home + "/Molvex Pelorin.app";
    const std::string copy = home + "/Molvex Pelorin 2.app";
    // The swap's candidate, the unconfirmed new version, in place; the old
    // bundle in the stage, recorded under the copy's name when damaged.
    makeBundle(stage + "/candidate.app", "new");
    const std::string recorded = damaged ? copy : place;
    makeBundle(recorded, "old");
    ASSERT_TRUE(writeInstallerPreviousRecord(stage, recorded, stage + "/candidate.app"));
    sfs::rename(recorded, stage + "/previous");
    sfs::rename(stage + "/candidate.app", place);
    makeBundle(copy, "old");
    writeTestFile(copy + "/which", "copy");
    auto settled = recoverInstallation(home, damaged ? "Molvex Pelorin.app" : "Molvex Pelorin 2.app");
    ASSERT_TRUE(settled) << settled.error().text();
    EXPECT_TRUE(*settled);
    EXPECT_EQ(readTestFile(copy + "/which"), "copy");
    EXPECT_EQ(bundleAt(place), damaged ? "new" : "old");
    EXPECT_EQ(sfs::exists(stage), damaged);
  }
}

// A start while another process holds the update lock waits for it to be
// released, and past what a helper's own limits allow, refuses to start
// rather than run from a place that may be changing under it; a version
// the helper started never waits for the helper that holds the lock.
TEST(InstallerRecovery, AStartWaitsForTheLockAndThenRefuses) {
  molvex::test::TempDir dir;
  const std::string home = sfs::canonical(dir.path());
  const std::string stage = home + "/.molvex-pelorin-update-" + std::string(26, 'W');
  ASSERT_EQ(::mkdir(stage.c_str(), 0700), 0);
  makeBundle(home + "/Molvex Pelorin.app", "old");
  const std::string exe = home + "/Molvex Pelorin.app/Contents/MacOS/MolvexPelorin";
  const std::string lockFile = home + "/.molvex-pelorin-update.lock";
  molvex::test::ChildProcess holder({"/usr/bin/flock", lockFile, "sleep", "60"});
  for (int i = 0; i < 100 && lockInstallation(home); ++i) std::this_thread::sleep_for(50ms);
  UpdateTimeouts limits;
  limits.installerReply = limits.installerParent = limits.installerLaunch = limits.installerStop = 100ms;
  setUpdateTimeoutsForTest(limits);
  setRunningExecutableForTest([exe]() -> Result<std::string> { return exe; });

  setInstallResultForTest(std::nullopt);
  const auto began = std::chrono::steady_clock::now();
  auto refused = HandleInstaller({});
  EXPECT_GE(std::chrono::steady_clock::now() - began, 500ms);
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().text(), "Не дождались завершения обновления Pelorin. Повторите запуск позже");

  setInstallResultForTest("confirm:" + std::string(26, 'W') + ":3.0.6:4242");
  EXPECT_FALSE(HandleInstaller({}).has_value());
  setInstallResultForTest(std::nullopt);
  setRunningExecutableForTest({});
  setUpdateTimeoutsForTest({});
  EXPECT_EQ(bundleAt(home + "/Molvex Pelorin.app"), "old");
  EXPECT_TRUE(sfs::exists(stage));
}

}  // namespace
}  // namespace molvex::selfupdate::test
