// The bundle swap beside the installed place: its outcome table, failing
// steps and power cuts, and a helper killed at each of its renames.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <optional>
#include <vector>

#include "fakes/fault_fs.h"
#include "helper_fixture.h"
#include "platform/fs/tree.h"
#include "selfupdate/helper.h"
#include "support/tempdir.h"

namespace molvex::selfupdate::test {
namespace {

namespace sfs = std::filesystem;

// The outcome table of one installation, with the rename that fails chosen
// through the fault double (the n-th rename to a name) and the launch and
// restart recorded.
TEST(InstallerSwap, OutcomeTable) {
  struct Row {
    const char* name;
    std::string failTo;  // the failNth rename whose target's path holds failTo fails
    int failNth;         // 0: none
    bool backupTaken = false;
    std::optional<InstallerLaunchOutcome> launch;  // nothing: confirmed
    bool restartFails = false;
    std::string installed;  // "new", "old", "" nothing
    bool removeStage;
    std::string restartedWith;  // the reason's text, "" none
    std::string want;
    bool noExchange = false;  // a file system that cannot exchange two names: two renames
  };
  auto launchError = [](bool stopped, const char* text) {
    return InstallerLaunchOutcome{stopped, fail(text, ErrorKind::Other)};
  };
  const std::vector<Row> rows{
      {"confirmed", "", 0, false, std::nullopt, false, "new", true, "", ""},
      {"backup path taken", "", 0, true, std::nullopt, false, "old", false, "",
       "Место для резервной копии обновления занято"},
      {"old bundle not movable", "/previous", 2, false, std::nullopt, false, "old", true,
       "Не удалось переместить прежнюю версию в резервную копию",
       "Не удалось переместить прежнюю версию в резервную копию"},
      {"candidate not movable", "/Molvex Pelorin.app", 1, false, std::nullopt, false, "old", true,
       "Не удалось установить новую версию", "Не удалось установить новую версию", true},
      {"candidate not movable to the backup's name", "/previous", 1, false, std::nullopt, false, "old", true,
       "Не удалось установить новую версию", "Не удалось установить новую версию"},
      {"not confirmed, stopped", "", 0, false, launchError(true, "Новая версия не подтвердила запуск вовремя"), false,
       "old", true, "Новая версия не подтвердила запуск вовремя", "Новая версия не подтвердила запуск вовремя"},
      {"restored, restart failed", "", 0, false, launchError(true, "Новая версия завершилась до подтверждения запуска"),
       true, "old", true, "Новая версия завершилась до подтверждения запуска",
       "Предыдущая версия восстановлена. Запустите её вручную"},
      {"backup not movable back", "/Molvex Pelorin.app", 2, false,
       launchError(true, "Новая версия завершилась до подтверждения запуска"), false, "", false, "",
       "Не удалось вернуть предыдущую версию. Резервная копия сохранена", true},
      {"new bundle not movable aside", "/rejected", 1, false,
       launchError(true, "Новая версия завершилась до подтверждения запуска"), false, "new", false, "",
       "Не удалось убрать новую версию. Прежняя версия в резервной копии", true},
      {"backup not exchanged back", "/Molvex Pelorin.app", 1, false,
       launchError(true, "Новая версия завершилась до подтверждения запуска"), false, "new", false, "",
       "Не удалось убрать новую версию. Прежняя версия в резервной копии"},
      {"new bundle not named rejected", "/rejected", 1, false,
       launchError(true, "Новая версия завершилась до подтверждения запуска"), false, "old", true,
       "Новая версия завершилась до подтверждения запуска", "Новая версия завершилась до подтверждения запуска"},
      {"without exchange: confirmed", "", 0, false, std::nullopt, false, "new", true, "", "", true},
      {"without exchange: old bundle not movable", "/previous", 3, false, std::nullopt, false, "old", true,
       "Не удалось переместить прежнюю версию в резервную копию",
       "Не удалось переместить прежнюю версию в резервную копию", true},
      {"without exchange: not confirmed, stopped", "", 0, false,
       launchError(true, "Новая версия не подтвердила запуск вовремя"), false, "old", true,
       "Новая версия не подтвердила запуск вовремя", "Новая версия не подтвердила запуск вовремя", true},
      {"new version could not be stopped", "", 0, false,
       launchError(false, "Новая версия не завершилась после остановки"), false, "new", false, "",
       std::string("Новая версия ещё работает. Прежняя версия в резервной копии") + ": " +
           "Новая версия не завершилась после остановки"},
  };
  for (const Row& r : rows) {
    molvex::test::TempDir dir;
    const std::string installed = dir.file("Molvex Pelorin.app");
    const std::string stage = dir.file(".molvex-pelorin-update-S");
    sfs::create_directories(installed);
    sfs::create_directories(stage + "/candidate.app");
    writeTestFile(installed + "/which", "old");
    writeTestFile(stage + "/candidate.app/which", "new");
    if (r.backupTaken) sfs::create_directory(stage + "/previous");
    molvex::test::FaultFileSystem faults;
    fs::ScopedFileSystem scope(faults);
    if (r.noExchange) faults.withoutExchange();
    if (r.failNth > 0) faults.failCall(fs::Call::Rename, r.failNth, EBUSY, r.failTo);
    std::vector<std::string> restarts;
    bool launched = false;
    InstallerSwapOutcome out = replaceInstallation(
        installed, stage + "/candidate.app", stage + "/previous", stage + "/rejected",
        [&] {
          launched = true;
          EXPECT_EQ(readTestFile(installed + "/which"), "new") << r.name;
          return r.launch ? InstallerLaunchOutcome{r.launch->stopped, r.launch->result}
                          : InstallerLaunchOutcome{false, {}};
        },
        [&](const Error& reason) -> Result<void> {
          restarts.push_back(reason.text());
          if (reason.text() == "Не удалось переместить прежнюю версию в резервную копию") {
            EXPECT_TRUE(reason.is(errInstallerMoveOld)) << r.name;
          }
          if (r.restartFails) return fail("не удалось запустить программу", ErrorKind::IO);
          return {};
        });
    EXPECT_EQ(faults.fired(), r.failNth > 0 ? 1 : 0) << r.name;
    EXPECT_EQ(out.result ? "" : out.result.error().text(), r.want) << r.name;
    EXPECT_EQ(out.removeStage, r.removeStage) << r.name;
    EXPECT_EQ(sfs::exists(installed) ? readTestFile(installed + "/which") : "", r.installed) << r.name;
    EXPECT_EQ(restarts,
              r.restartedWith.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.restartedWith})
        << r.name;
    if (r.want == "Не удалось вернуть предыдущую версию. Резервная копия сохранена" ||
        r.want == "Не удалось убрать новую версию. Прежняя версия в резервной копии") {
      EXPECT_EQ(readTestFile(stage + "/previous/which"), "old") << r.name;
    }
    if (r.name == std::string("not confirmed, stopped")) {
      EXPECT_EQ(readTestFile(stage + "/rejected/which"), "new") << r.name;
    }
    if (r.backupTaken) {
      EXPECT_FALSE(launched);
    } else {
      // The stage names the bundle that stood in place, wherever it is now.
      auto record = readInstallerPreviousRecord(stage);
      ASSERT_TRUE(record && *record) << r.name;
      const std::string old = readTestFile(installed + "/which") == "old" ? installed : stage + "/previous";
      struct stat st {};
      ASSERT_EQ(::lstat(old.c_str(), &st), 0) << r.name;
      EXPECT_EQ((*record)->inode, static_cast<uint64_t>(st.st_ino)) << r.name;
      EXPECT_EQ((*record)->target, "Molvex Pelorin.app") << r.name;
    }
  }
}

// Each rename and folder flush of the swap failing in turn, for a new
// version that confirms and one that does not, then a power cut. A version
// starts only from the bundle in place; the previous bundle is never lost
// before a confirmation; after the cut the bundle in place is the one
// started, unless the stage is kept with the other one in it.
TEST(InstallerSwap, FailingStepsAndPowerCutKeepTheStartedBundle) {
  struct Fault {
    fs::Call call;
    int nth;  // 0: none
  };
  std::vector<Fault> faults{{fs::Call::Rename, 0}, {fs::Call::Write, 1}, {fs::Call::Sync, 1}};
  for (int n = 1; n <= 5; ++n) {
    faults.push_back({fs::Call::Rename, n});
    faults.push_back({fs::Call::SyncFolder, n});
  }
  for (const bool confirms : {true, false}) {
    for (const Fault& f : faults) {
      SCOPED_TRACE(std::string(confirms ? "confirms, " : "stops, ") + "call " +
                   std::to_string(static_cast<int>(f.call)) + " " + std::to_string(f.nth));
      molvex::test::TempDir dir;
      const std::string home = sfs::canonical(dir.path());
      const std::string installed = home + "/Molvex Pelorin.app";
      const std::string stage = home + "/.molvex-pelorin-update-S";
      sfs::create_directories(installed);
      sfs::create_directories(stage + "/candidate.app");
      writeTestFile(installed + "/which", "old");
      writeTestFile(stage + "/candidate.app/which", "new");
      auto at = [](const std::string& bundle) {
        return sfs::exists(bundle + "/which") ? readTestFile(bundle + "/which") : "";
      };

      molvex::test::FaultFileSystem faultFs;
      fs::ScopedFileSystem scope(faultFs);
      if (f.nth > 0) faultFs.failCall(f.call, f.nth, EIO);
      std::string running;  // the bundle of the version left running
      InstallerSwapOutcome out = replaceInstallation(
          installed, stage + "/candidate.app", stage + "/previous", stage + "/rejected",
          [&] {
            EXPECT_EQ(at(installed), "new");
            if (!confirms)
              return InstallerLaunchOutcome{
                  true, fail("Новая версия завершилась до подтверждения запуска", ErrorKind::Other)};
            running = "new";
            return InstallerLaunchOutcome{false, {}};
          },
          [&](const Error&) -> Result<void> {
            EXPECT_EQ(at(installed), "old");
            running = "old";
            return {};
          });
      if (faultFs.fired() > 0) {
        EXPECT_FALSE(out.result);
      }
      if (out.result) {
        EXPECT_EQ(running, "new");
      }
      if (!running.empty()) {
        EXPECT_EQ(at(installed), running);
      } else {
        EXPECT_FALSE(out.removeStage);
      }

      faultFs.clearFaults();
      faultFs.dropUnflushed();
      const std::string after = at(installed);
      EXPECT_TRUE(after == "old" || after == "new") << after;
      if (out.removeStage) {
        EXPECT_EQ(after, running);
      }
      if (!out.result) {
        EXPECT_TRUE(after == "old" || at(stage + "/previous") == "old");
      }
    }
  }
}
// An earlier update's stage as a kill left it, with the place holding the
// old bundle again: none, one killed before its swap, one killed after its
// candidate took the backup's name, one killed in a rollback between the
// exchange back and the rename to "rejected".
enum class Stale { None, BeforeSwap, CandidateAsPrevious, RejectedAsPrevious };

void makeStaleStage(Stale stale, const std::string& home, const std::string& installed) {
  if (stale == Stale::None) return;
  const std::string stage = home + "/.molvex-pelorin-update-" + std::string(26, 'Z');
  ASSERT_EQ(::mkdir(stage.c_str(), 0700), 0);
  writeTestFile(stage + "/download", "package");
  if (stale == Stale::BeforeSwap) {
    makeBundle(stage + "/candidate.app", "stale");
    return;
  }
  ASSERT_TRUE(writeInstallerPreviousRecord(stage, installed));
  // Written by an earlier update, an hour ago.
  const timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (stage + "/installed-before").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  makeBundle(stage + "/previous", "stale");
}

// A helper killed at each rename or exchange of a swap and of a rollback
// (before or just after it reached the disk), and at each unlink and rmdir
// of its stage's removal, on a file system with an exchange and on one
// without, with or without an earlier update's stage beside it, under the
// listing orders in turn: after the next start one whole bundle stands in place,
// the old one unless the new one confirmed its launch, and no stage is
// left.
TEST(InstallerSwap, AKillAtAnyStepLeavesTheBundleInstalledBefore) {
  for (const Stale stale : {Stale::None, Stale::BeforeSwap, Stale::CandidateAsPrevious, Stale::RejectedAsPrevious}) {
    for (const bool noExchange : {false, true}) {
      for (const bool confirms : {true, false}) {
        {
          molvex::test::TempDir dir;
          const std::string home = sfs::canonical(dir.path());
          const std::string installed = home + "/Molvex Pelorin.app";
          const std::string token(26, 'K');
          const std::string stage = home + "/.molvex-pelorin-update-" + token;
          auto prepare = [&] {
            for (const auto& e : sfs::directory_iterator(home)) sfs::remove_all(e.path());
            makeBundle(installed, "old");
            makeStaleStage(stale, home, installed);
            ASSERT_EQ(::mkdir(stage.c_str(), 0700), 0);
            makeBundle(stage + "/candidate.app", "new");
            writeTestFile(stage + "/download", "package");
          };
          // The helper: its stage held, the swap, the stage removed when
          // the outcome says so.
          auto helper = [&] {
            auto held = holdInstallerStage(stage);
            InstallerSwapOutcome out = replaceInstallation(
                installed, stage + "/candidate.app", stage + "/previous", stage + "/rejected",
                [&] {
                  if (confirms && writeInstallerMarker(stage, token + ":3.0.6"))
                    return InstallerLaunchOutcome{false, {}};
                  return InstallerLaunchOutcome{
                      true, fail("Новая версия завершилась до подтверждения запуска", ErrorKind::Other)};
                },
                [](const Error&) -> Result<void> { return {}; });
            if (out.removeStage && held) (void)held->remove();
          };
          auto nextStart = [&](const std::string& what, bool killed, const ListingOrder& order) {
            SCOPED_TRACE("stale " + std::to_string(static_cast<int>(stale)) + ", " +
                         (noExchange ? "two renames, " : "exchange, ") + (confirms ? "confirms, " : "stops, ") + what);
            if (!noExchange) {
              // An exchange never leaves the place empty or half filled.
              const std::string left = bundleAt(installed);
              EXPECT_TRUE(left == "old" || left == "new") << left;
            }
            // Confirmed once the marker is on disk, whatever came after
            // (the removal of a confirmed stage begins with its rename).
            const bool confirmed = confirms && (!killed || sfs::exists(stage + "/confirmed") || !sfs::exists(stage));
            // On the same file system, listing in the same order.
            molvex::test::FaultFileSystem files;
            fs::ScopedFileSystem scope(files);
            files.listOrder(order.order, order.seed);
            if (noExchange) files.withoutExchange();
            auto settled = recoverInstallation(home, "Molvex Pelorin.app");
            ASSERT_TRUE(settled) << settled.error().text();
            EXPECT_TRUE(*settled);
            EXPECT_EQ(bundleAt(installed), confirmed ? "new" : "old");
            std::vector<std::string> left;
            for (const auto& e : sfs::directory_iterator(home))
              if (e.path().filename() != ".molvex-pelorin-update.lock") left.push_back(e.path().filename());
            EXPECT_EQ(left, std::vector<std::string>{"Molvex Pelorin.app"});
          };
          // The removal of the stage does not depend on what is beside it.
          atEveryKill(noExchange, stale == Stale::None, prepare, helper, nextStart);
        }
      }
    }
  }
}

}  // namespace
}  // namespace molvex::selfupdate::test
