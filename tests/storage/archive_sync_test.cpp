/*
 * Drives archive synchronisation from outside, with a scripted pull in place of the real one, and
 * checks what each run leaves behind. The tests create an app in an edition, store its settings,
 * script env.pull and then call SyncArchive or runScheduler. They judge the result by the returned
 * outcome, the job record on disk and the number of pulls. Tests with a second thread wait on
 * env.pull.waitCalls or env.clock.waitPending before the next step, so that step meets a known
 * state. The last two tests add a fake launchctl to see who owns the schedule.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "archive_env.h"
#include "base/context.h"
#include "fakes/child_process.h"
#include "fakes/fake_launchctl.h"
#include "jobs/detail/job.h"
#include "storage/archive_sync.h"
#include "storage/messages.h"

namespace molvex::storage {
namespace {

// Builds the answer the scripted pull will give. It adds one problem per failure with ids from
// 100, so failed = 1 yields the single id 100 and failed = 0 leaves Problems empty.
archivepull::Outcome counts(int64_t seen, int64_t imported, int64_t failed) {
  archivepull::Outcome o;
  o.result.Seen = seen;
  o.result.Imported = imported;
  o.result.Failed = failed;
  for (int64_t i = 0; i < failed; ++i)
    o.result.Problems.push_back({.ID = 100 + i, .Version = 2, .Number = "12/3", .Message = "сбой"});
  return o;
}

// Holds a lock file from another process (util-linux flock) until destroyed.
class OutsideLock {
 public:
  // flock starts the shell only once it has the lock, so reading "locked" proves that the lock is
  // held before the constructor returns. exec puts sleep in the shell's place, and its 60 seconds
  // bound how long the command runs.
  explicit OutsideLock(const std::string& path)
      : child_({"/usr/bin/flock", path, "/bin/sh", "-c", "echo locked; exec sleep 60"}) {
    EXPECT_EQ(child_.readLine(), "locked");
  }

 private:
  test::ChildProcess child_;
};

class ArchiveSyncTest : public ::testing::Test {
 protected:
  ArchiveEnv env;
  Context bg = Context::background();
};

TEST_F(ArchiveSyncTest, WarningRecordSummaryAndNoProgressFileLeft) {
  auto app = env.makeApp("archive");
  env.configure(*app);
  // One failure among three is enough to turn a run that returned no error into a "warning"
  // record.
  env.pull.answer = counts(3, 2, 1);
  env.pull.progress = {{.Phase = "preparing"}, {.Phase = "importing", .Processed = 3, .Total = 3}};

  auto outcome = ArchiveService(*app).SyncArchive(bg);
  ASSERT_FALSE(outcome.error) << outcome.error->text();
  EXPECT_EQ(outcome.result.Seen, 3);

  JobState rec = env.record();
  EXPECT_EQ(rec.status.state, "warning");
  EXPECT_EQ(rec.status.message, "Проверено: 3. Принято новых комплектов: 2. Требуют внимания: 1.");
  EXPECT_EQ(json::compact(rec.status.summary), R"({"seen":3,"imported":2,"failed":1})");
  ASSERT_EQ(rec.status.problems.size(), 1u);
  EXPECT_EQ(json::compact(rec.status.problems[0]), R"({"id":100,"version":2,"number":"12/3","message":"сбой"})");
  EXPECT_EQ(rec.runId.size(), 26u);
  // Two progress steps were reported during the run, but the finished record must carry none of
  // them, and the separate progress file must be gone too.
  EXPECT_TRUE(rec.status.progress.isNull());
  EXPECT_FALSE(env.progressFilesLeft());

  // The pull got the stored connection and the store of the settings.
  auto conn = env.pull.lastConn();
  EXPECT_EQ(conn.server, "https://lab.example.com");
  EXPECT_EQ(conn.accessCode, "code-1");
  EXPECT_TRUE(conn.policy.has_value());
  // The boundary is the archive folder itself, while the store root must lie strictly below it.
  EXPECT_EQ(env.pull.lastStore().ExportBoundary, env.root + "/archive");
  EXPECT_TRUE(env.pull.lastStore().Root.starts_with(env.root + "/archive/"));
}

TEST_F(ArchiveSyncTest, ResultTexts) {
  // The two cases differ in the tail of the message: the sentence about items needing attention
  // appears only when the failed count is above zero.
  struct Case {
    archivepull::Outcome answer;
    std::string state, message;
  } cases[] = {
      {counts(0, 0, 0), "success", "Проверено: 0. Принято новых комплектов: 0."},
      {counts(5, 4, 1), "warning", "Проверено: 5. Принято новых комплектов: 4. Требуют внимания: 1."},
  };
  auto app = env.makeApp("archive");
  env.configure(*app);
  // Both runs share one app and one record, so the second overwrites the first. The summary
  // checked after the loop is therefore that of the 5/4/1 case.
  for (const auto& c : cases) {
    env.pull.answer = c.answer;
    auto outcome = ArchiveService(*app).SyncArchive(bg);
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(env.record().status.state, c.state);
    EXPECT_EQ(env.record().status.message, c.message);
  }
  EXPECT_EQ(json::compact(env.record().status.summary), R"({"seen":5,"imported":4,"failed":1})");
  // The page sees the finished record.
  EXPECT_EQ(app->GetStatus("archive")->state, "warning");
}

// An error outranks the counts: the state is "error" and the message is the error's own text. The
// problem collected before the failure stays in the record, but the summary is left null, so
// partial counts are not shown as a result.
TEST_F(ArchiveSyncTest, PullErrorKeepsProblemsWithoutSummary) {
  auto app = env.makeApp("archive");
  env.configure(*app);
  env.pull.answer = counts(2, 0, 1);
  env.pull.answer.error = Error("сервер архива недоступен");
  auto outcome = ArchiveService(*app).SyncArchive(bg);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->text(), "сервер архива недоступен");
  JobState rec = env.record();
  EXPECT_EQ(rec.status.state, "error");
  EXPECT_EQ(rec.status.message, "сервер архива недоступен");
  EXPECT_EQ(rec.status.problems.size(), 1u);
  EXPECT_TRUE(rec.status.summary.isNull());
  EXPECT_FALSE(env.progressFilesLeft());
}

// A folder in the record's place, as a power cut on a file system without
// a journal left one: the status reads as no record, and the next pull
// succeeds, sets the folder aside whole and writes a new record.
TEST_F(ArchiveSyncTest, AFolderInTheRecordsPlaceIsSetAsideByTheNextPull) {
  auto app = env.makeApp("archive");
  env.configure(*app);
  ASSERT_TRUE(fs::makeDirs(env.recordPath()));
  // The file inside lets the last check tell a folder that was moved whole from one that was
  // emptied or recreated.
  test::writeTestFile(env.recordPath() + "/package.zip", "PK");
  Status idle;
  idle.state = "idle";
  // The idle status passed in is the fallback when no record can be read. Getting it back without
  // an error shows that the folder is not treated as a failure.
  auto before = jobStatus(env.root, "archive", coreOf(*app).readProfile().value(), idle);
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_EQ(before->state, "idle");

  env.pull.answer = counts(1, 1, 0);
  auto outcome = ArchiveService(*app).SyncArchive(bg);
  ASSERT_FALSE(outcome.error) << outcome.error->text();
  EXPECT_EQ(env.pull.calls(), 1);
  EXPECT_EQ(env.record().status.state, "success");
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(jobsFolder(env.root)))
    if (e.path().filename().string().starts_with(".archive.json.aside-")) aside.push_back(e.path().string());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(test::readTestFile(aside[0] + "/package.zip"), "PK");
}

// Goes through three refusals in turn: wrong edition, archive switched off, and a server without
// an access code. None may reach the pull or create a record, which is checked once at the end for
// all three.
TEST_F(ArchiveSyncTest, RefusalsBeforeTheRunLeaveTheRecordAlone) {
  {
    auto backup = env.makeApp("backup");
    auto r = ArchiveService(*backup).SyncArchive(bg);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->is(errArchiveEdition));
  }
  auto app = env.makeApp("combined");
  // Module off (the combined edition keeps the stored switch).
  auto off = ArchiveService(*app).SyncArchive(bg);
  ASSERT_TRUE(off.error);
  EXPECT_EQ(off.error->text(), "электронный архив выключен на этом компьютере");
  // On, but no key.
  Settings in = coreOf(*app).readProfile().value();
  in.ArchiveEnabled = true;
  in.ArchiveServer = "https://lab.example.com";
  ASSERT_TRUE(app->SaveSettings(in));
  auto nokey = ArchiveService(*app).SyncArchive(bg);
  ASSERT_TRUE(nokey.error);
  EXPECT_EQ(nokey.error->text(), "укажите адрес и ключ подключения архива");
  EXPECT_FALSE(fs::exists(env.recordPath()));
  EXPECT_EQ(env.pull.calls(), 0);
}

// The blocked pull keeps the first run inside its job. The second call starts only after
// waitCalls(1), so it is sure to find the job taken and must fail at once instead of queueing.
TEST_F(ArchiveSyncTest, SecondRunIsRefusedWhileOneRuns) {
  auto app = env.makeApp("archive");
  env.configure(*app);
  env.pull.block = true;
  env.pull.progress = {{.Phase = "importing", .Processed = 1, .Imported = 1}};
  archivepull::Outcome first;
  std::thread t([&] { first = ArchiveService(*app).SyncArchive(bg); });
  ASSERT_TRUE(env.pull.waitCalls(1));

  auto second = ArchiveService(*app).SyncArchive(bg);
  ASSERT_TRUE(second.error);
  EXPECT_TRUE(second.error->is(errJobRunning));
  EXPECT_EQ(second.error->text(), "задание уже выполняется");

  // While it runs the page sees "running" with the live progress.
  Status st;
  // Progress reaches the status some time after the pull has started, so the status is polled for
  // up to 3000 × 5 ms, about 15 seconds. If the phase never shows up, the last status read fails
  // the checks below.
  for (int i = 0; i < 3000; ++i) {
    st = app->GetStatus("archive").value();
    if (!st.progress.isNull() && st.progress.find("phase") && st.progress.find("phase")->asString() == "importing")
      break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(st.state, "running");
  EXPECT_EQ(st.message, "Загружаем комплекты из Molvex");
  // Counters that the pull did not set are written as 0, while the unset total is left out.
  EXPECT_EQ(json::compact(st.progress), R"({"phase":"importing","processed":1,"imported":1,"skipped":0,"failed":0})");

  // The pull must be released before the join, or the first run would never finish. Its outcome is
  // read only after the join, when the thread no longer writes to it.
  env.pull.release();
  t.join();
  EXPECT_FALSE(first.error);
  EXPECT_EQ(env.record().status.state, "success");
}

// The pull is never released here, so the join can return only because saving the new connection
// cancels the running job. That cancellation is recorded as an error with its own message.
TEST_F(ArchiveSyncTest, SavingANewServerCancelsTheRunAndWakesTheScheduler) {
  auto app = env.makeApp("archive");
  env.configure(*app);
  env.pull.block = true;
  archivepull::Outcome outcome;
  std::thread t([&] { outcome = ArchiveService(*app).SyncArchive(bg); });
  ASSERT_TRUE(env.pull.waitCalls(1));

  Settings in = coreOf(*app).readProfile().value();
  in.ArchiveServer = "https://other.example.com";
  in.ArchiveAccessCode = "code-2";
  ASSERT_TRUE(app->SaveSettings(in));
  t.join();

  ASSERT_TRUE(outcome.error);
  EXPECT_TRUE(outcome.error->is(ErrCanceled));
  JobState rec = env.record();
  EXPECT_EQ(rec.status.state, "error");
  EXPECT_EQ(rec.status.message, "операция отменена");
  // No scheduler runs in this test, so the wake sent by the save is still waiting to be drained.
  EXPECT_TRUE(ArchiveEnv::drainWake(*app));
  EXPECT_FALSE(env.progressFilesLeft());
}

TEST_F(ArchiveSyncTest, TheRunEndsAtItsTimeLimit) {
  env.syncLimit = 50ms;  // stands for the four hours
  auto app = env.makeApp("archive");
  env.configure(*app);
  env.pull.block = true;
  auto outcome = ArchiveService(*app).SyncArchive(bg);
  ASSERT_TRUE(outcome.error);
  EXPECT_TRUE(outcome.error->is(ErrDeadlineExceeded));
  EXPECT_EQ(env.record().status.message, "превышено время ожидания");
  // The run above used the 50 ms limit, so the real constant is checked separately: 4 × 3600 =
  // 14400 seconds.
  EXPECT_EQ(kArchiveSyncLimit, std::chrono::seconds(14400));
}

TEST_F(ArchiveSyncTest, SettingsLockWaitStaysCancellable) {
  auto app = env.makeApp("archive");
  env.configure(*app);
  // Lives until the end of the test, so the final GetSettings call runs while the other process
  // still has the file lock.
  OutsideLock held(env.root + "/settings.lock");
  Context ctx = bg.withCancel();
  std::thread canceler([&] {
    // Gives SyncArchive time to reach the wait for the lock, so that the cancel interrupts a wait
    // already under way.
    std::this_thread::sleep_for(300ms);
    ctx.cancel();
  });
  auto outcome = ArchiveService(*app).SyncArchive(ctx);
  canceler.join();
  ASSERT_TRUE(outcome.error);
  EXPECT_TRUE(outcome.error->is(ErrCanceled));
  EXPECT_EQ(env.pull.calls(), 0);
  // mu is free again: the settings can still be read.
  EXPECT_TRUE(app->GetSettings());
}

// The first pass comes as soon as the loop starts. With a one-hour interval and a clock nobody
// advances, the second can only come from the wake.
TEST_F(ArchiveSyncTest, SchedulerPassesAtOnceOnWakeAndStops) {
  auto app = env.makeApp("archive");
  env.configure(*app);
  Context ctx = bg.withCancel();
  std::thread loop([&] { runScheduler(ctx, *app, std::chrono::hours(1)); });
  ASSERT_TRUE(env.pull.waitCalls(1));
  coreOf(*app).archiveWake.send();
  ASSERT_TRUE(env.pull.waitCalls(2));
  ctx.cancel();
  loop.join();
  EXPECT_EQ(env.pull.calls(), 2);
}

// The ticks come from the service's clock: nothing passes until it reaches
// the next tick, and ticks missed during a long pass give one pass at once.
TEST_F(ArchiveSyncTest, SchedulerTicksOnTheServicesClock) {
  auto app = env.makeApp("archive");
  env.configure(*app);
  Context ctx = bg.withCancel();
  std::thread loop([&] { runScheduler(ctx, *app, 1h); });
  ASSERT_TRUE(env.pull.waitCalls(1));
  ASSERT_TRUE(env.clock.waitPending(1));  // waiting for the next tick
  // The first pass ran at minute 0, so the next tick is due at minute 60. At minute 59 the timer
  // must still be pending with no new pull.
  env.clock.advance(59min);
  EXPECT_EQ(env.pull.calls(), 1);
  EXPECT_EQ(env.clock.pendingCalls(), 1u);
  env.clock.advance(1min);
  ASSERT_TRUE(env.pull.waitCalls(2));
  ASSERT_TRUE(env.clock.waitPending(1));

  // The third pass lasts two and a half intervals: one pass follows at
  // once, then the schedule keeps its phase.
  env.pull.during = [&](int call) {
    if (call == 3) env.clock.advance(150min);
  };
  env.clock.advance(1h);
  ASSERT_TRUE(env.pull.waitCalls(4));
  ASSERT_TRUE(env.clock.waitPending(1));
  EXPECT_EQ(env.pull.calls(), 4);
  env.clock.advance(29min);
  EXPECT_EQ(env.pull.calls(), 4);
  env.clock.advance(1min);
  ASSERT_TRUE(env.pull.waitCalls(5));
  ctx.cancel();
  loop.join();
  EXPECT_EQ(env.pull.calls(), 5);
  // A stopped scheduler must not leave its timer registered with the clock.
  EXPECT_EQ(env.clock.pendingCalls(), 0u);
}

TEST_F(ArchiveSyncTest, SchedulerSkipsUnconfiguredAndBackupEdition) {
  auto backup = env.makeApp("backup");
  // bg is never cancelled, so this call would hang the test if the backup edition entered the
  // loop.
  runScheduler(bg, *backup);  // returns at once

  auto app = env.makeApp("archive");  // no server yet
  Context ctx = bg.withCancel();
  std::thread loop([&] { runScheduler(ctx, *app, std::chrono::hours(1)); });
  coreOf(*app).archiveWake.send();
  // Leaves time for a wrong pull, from the start or from the wake, to show up before the loop is
  // stopped.
  std::this_thread::sleep_for(50ms);
  ctx.cancel();
  loop.join();
  EXPECT_EQ(env.pull.calls(), 0);
}

class LoadedAgentTest : public ArchiveSyncTest {
 protected:
  void SetUp() override {
    env.useFakeAgents(fake, home);
    std::filesystem::create_directories(home + "/Library/LaunchAgents");
  }
  // Derived from the same base identifier, job and root as the job itself, so the agent the tests
  // load in the fake is the one the app looks for.
  std::string label() { return jobs::jobSpec(std::string(jobs::kBaseIdentifier), "archive", env.root).value().name; }
  test::TempDir dir;
  // home and fake are built from dir, and members are initialised in the order of declaration, so
  // dir must stay first.
  std::string home = dir.path() + "/home";
  test::FakeLaunchctl fake{dir.path()};
};

TEST_F(LoadedAgentTest, ALoadedAgentTakesTheScheduleAndIsRebound) {
  auto app = env.makeApp("archive");
  env.configure(*app);
  EXPECT_FALSE(ArchiveService(*app).archiveScheduleEnabled(bg));  // nothing loaded yet

  fake.setLoaded(label(), "old definition");
  std::string plist = home + "/Library/LaunchAgents/" + label() + ".plist";
  test::writeTestFile(plist, "old definition");
  // The query has a side effect: besides reporting that the agent holds the schedule, it replaces
  // an outdated definition.
  EXPECT_TRUE(ArchiveService(*app).archiveScheduleEnabled(bg));
  // Rewritten for the current executable.
  EXPECT_NE(test::readTestFile(plist).find(env.executable), std::string::npos);

  Context ctx = bg.withCancel();
  std::thread loop([&] { runScheduler(ctx, *app, std::chrono::hours(1)); });
  // Without a loaded agent the loop pulls right at its start, so no pull in this time shows that
  // the scheduler leaves the work to the agent.
  std::this_thread::sleep_for(100ms);
  ctx.cancel();
  loop.join();
  EXPECT_EQ(env.pull.calls(), 0);
}

TEST_F(LoadedAgentTest, AWorkerHoldingTheLockPreventsRebinding) {
  auto app = env.makeApp("archive");
  env.configure(*app);
  fake.setLoaded(label(), "old definition");
  std::string plist = home + "/Library/LaunchAgents/" + label() + ".plist";
  test::writeTestFile(plist, "old definition");
  // flock can create the lock file but not its folder, so the folder must exist first.
  std::filesystem::create_directories(env.root + "/jobs");
  OutsideLock worker(env.root + "/jobs/archive.lock");
  // The schedule still counts as enabled while the job's lock is taken; only the rewrite is
  // skipped, so the old definition stays in place.
  EXPECT_TRUE(ArchiveService(*app).archiveScheduleEnabled(bg));
  EXPECT_EQ(test::readTestFile(plist), "old definition");
}

}  // namespace
}  // namespace molvex::storage
