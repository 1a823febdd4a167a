// The background switches of the storage service on a real systemd user
// manager: the archive job and the backup profiles' daily jobs, whose
// timers start the built editions as workers that write their job records;
// the rebinding after the program moved; the in-process scheduler that
// leaves the pulling to a loaded job; and a manager that answers late or
// fails: each question is that call's error, never a lasting "unsupported",
// and settings and job never silently disagree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "archive_env.h"
#include "base/json.h"
#include "fakes/child_process.h"
#include "jobs/detail/units.h"
#include "molvex_test_dirs.h"
#include "storage/archive_service.h"
#include "storage/archive_sync.h"
#include "storage/backup_service.h"
#include "storage/startup_pass.h"
#include "support/systemd_session.h"
#if __has_include("molvex_test_exes.h")
#include "molvex_test_exes.h"
#endif

namespace molvex::storage {
namespace {

using json::Array;
using json::Object;
using test::eventually;
using test::unitProperty;
using test::userSystemctl;

// A record the worker finished (its run is over).
bool finishedRecord(const std::string& root, const std::string& module) {
  auto text = fs::readFile(jobRecordPath(root, module));
  if (!text) return false;
  auto v = json::parse(*text);
  if (!v || !v->isObject()) return false;
  const json::Value* state = v->asObject().find("state");
  return state && state->isString() && state->asString() != "running";
}

std::string recordState(const std::string& root, const std::string& module) {
  auto v = json::parse(*fs::readFile(jobRecordPath(root, module)));
  return v->asObject().find("state")->asString();
}

// systemctl as the storage service's jobs see it, with a step of the test
// before each call (an answer of its own in place of the manager's) and
// after it.
class StepSystemctl final : public systemd::Runner {
 public:
  using Before = std::function<std::optional<ProcessResult>(const Context&, const std::vector<std::string>&)>;
  using After = std::function<void(const std::vector<std::string>&, const ProcessResult&)>;
  StepSystemctl(Before before, After after = nullptr)
      : real_(systemd::newRunner(systemd::findSystemctl())), before_(std::move(before)), after_(std::move(after)) {}
  bool available() const override { return real_->available(); }
  const std::string& path() const override { return real_->path(); }
  Result<ProcessResult> run(const Context& ctx, const std::vector<std::string>& args) const override {
    if (before_)
      if (auto own = before_(ctx, args)) return *own;
    auto r = real_->run(ctx, args);
    if (r && after_) after_(args, *r);
    return r;
  }

 private:
  std::shared_ptr<const systemd::Runner> real_;
  Before before_;
  After after_;
};

// What systemctl says when no manager takes the call.
ProcessResult refused() {
  ProcessResult r;
  r.exitCode = 1;
  r.err = "Failed to connect to bus: Connection refused\n";
  return r;
}
// One variable of the environment this process and its children run with,
// set or unset for a while.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The manager's private socket renamed away for a while, as a session
// whose runtime folder lost it has.
class SocketAway {
 public:
  SocketAway() : socket_(std::string(std::getenv("XDG_RUNTIME_DIR")) + "/systemd/private") {
    std::filesystem::rename(socket_, socket_ + ".away");
  }
  ~SocketAway() { std::filesystem::rename(socket_ + ".away", socket_); }

 private:
  std::string socket_;
};

constexpr const char* kRefusedText =
    "проверка задания systemd: код завершения 0x00000001: Failed to connect to bus: "
    "Connection refused";

class BackgroundSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MOLVEX_NEED_SYSTEMD_SESSION();
#ifndef MOLVEX_ARCHIVE_EXE
    GTEST_SKIP() << "no editions in this build";
#else
    for (const char* exe : {MOLVEX_ARCHIVE_EXE, MOLVEX_BACKUP_EXE}) {
      struct stat st {};
      ASSERT_EQ(::stat(exe, &st), 0) << "build the editions first: " << exe;
    }
    archiveExe_ = placeExecutable(MOLVEX_ARCHIVE_EXE, dir_.file("Программы/MolvexArchive"));
    backupExe_ = placeExecutable(MOLVEX_BACKUP_EXE, dir_.file("Программы/MolvexBackup"));
#endif
    // The workers the manager starts keep the sanitizer settings of the
    // test run, with the toolkit's known leaks left out.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> env{
        "set-environment",
        "LSAN_OPTIONS=suppressions=" + std::string(MOLVEX_SOURCE_DIR) + "/tests/platform/shell/lsan.supp",
        std::string("ASAN_OPTIONS=") + (asan ? asan : "")};
    ASSERT_TRUE(userSystemctl(env).success());

    jobs::Options o;
    o.runner = launchctl::newRunner(dir_.file("no-launchctl"));
    o.systemctl = systemd::newRunner(systemd::findSystemctl());
    agents_ = std::make_shared<jobs::Agents>(o);
    ASSERT_EQ(agents_->scheduler(bg_).value(), jobs::Scheduler::Systemd);
    env_.agents = agents_;
    env_.adjust = [this](Collaborators& c) { c.executable = [this]() -> Result<std::string> { return executable_; }; };
  }

  // The executable at a path of the test's own (a hard link where the file
  // system allows, else a copy); it is never written to.
  static std::string placeExecutable(const std::string& from, const std::string& to) {
    std::filesystem::create_directories(std::filesystem::path(to).parent_path());
    std::error_code ec;
    std::filesystem::create_hard_link(from, to, ec);
    if (ec) std::filesystem::copy_file(from, to, ec);
    EXPECT_FALSE(ec) << ec.message();
    return to;
  }
  // Moves the program, as an update or the user would.
  std::string moveExecutable(const std::string& from, const std::string& to) {
    std::filesystem::create_directories(std::filesystem::path(to).parent_path());
    std::filesystem::rename(from, to);
    return to;
  }

  // A window started anew: its own service and jobs, whose systemctl is
  // systemctl or the given one.
  std::unique_ptr<App> newWindow(const std::string& edition,
                                 std::shared_ptr<const systemd::Runner> systemctl = nullptr) {
    jobs::Options o;
    o.runner = launchctl::newRunner(dir_.file("no-launchctl"));
    o.systemctl = systemctl ? systemctl : systemd::newRunner(systemd::findSystemctl());
    env_.agents = std::make_shared<jobs::Agents>(o);
    return env_.makeApp(edition);
  }
  std::string calendar(const std::string& module) const { return unitProperty(timer(module), "TimersCalendar"); }

  jobs::JobSpec spec(const std::string& module) const {
    return jobs::jobSpec(std::string(jobs::kBaseIdentifier), module, env_.root).value();
  }
  std::string unitFile(const std::string& name) const { return test::sessionUnitFolder() + "/" + name; }
  std::string service(const std::string& module) const { return jobs::serviceUnitName(spec(module)); }
  std::string timer(const std::string& module) const { return jobs::timerUnitName(spec(module)); }
  bool active(const std::string& unit) const { return userSystemctl({"is-active", unit}).out == "active\n"; }
  // The worker the manager started wrote its final record and has ended
  // (its job lock released with it).
  bool workerDone(const std::string& module) const {
    if (!finishedRecord(env_.root, module)) return false;
    const std::string state = unitProperty(service(module), "ActiveState");
    return state == "inactive" || state == "failed";
  }

  // The connection, with the code in the file itself (a form the settings
  // read accepts), so that a worker needs no secret store of the session.
  void writeArchiveSettings() {
    std::filesystem::create_directories(env_.root);
    test::writeTestFile(env_.settingsFile(), json::indented(Object{{"archiveEnabled", true},
                                                                   {"archiveServer", "https://127.0.0.1:9"},
                                                                   {"archiveAccessCode", "code-1"}}));
  }
  void writeBackupSettings(const std::vector<std::pair<std::string, std::string>>& profiles) {
    Array list;
    for (const auto& [id, at] : profiles)
      list.push_back(Object{{"id", id},
                            {"serverUrl", "https://127.0.0.1:9"},
                            {"outputDir", dir_.file("copies-" + id)},
                            {"accessCode", std::string(64, 'a')},
                            {"scheduleTime", at}});
    std::filesystem::create_directories(env_.root);
    test::writeTestFile(env_.settingsFile(), json::indented(Object{{"backupEnabled", true}, {"backupProfiles", list}}));
  }

  Context bg_ = Context::background();
  test::TempDir dir_;
  ArchiveEnv env_;
  std::shared_ptr<jobs::Agents> agents_;
  std::string archiveExe_, backupExe_, executable_;
};

TEST_F(BackgroundSessionTest, ArchiveJobThroughTheStorageService) {
  executable_ = archiveExe_;
  writeArchiveSettings();
  auto app = env_.makeApp("archive");
  EXPECT_EQ(*app->GetBackground(bg_, "archive"), (BackgroundStatus{true, false}));

  auto on = app->SetBackground(bg_, "archive", true);
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_EQ(*on, (BackgroundStatus{true, true}));
  EXPECT_EQ(test::readTestFile(unitFile(service("archive"))), jobs::serviceUnit(spec("archive"), executable_));
  EXPECT_EQ(test::readTestFile(unitFile(timer("archive"))), jobs::timerUnit(spec("archive")));
  EXPECT_TRUE(active(timer("archive")));
  // The run at load: the archive edition as a worker writes the job record.
  ASSERT_TRUE(eventually([&] { return workerDone("archive"); })) << unitProperty(service("archive"), "Result");
  EXPECT_EQ(recordState(env_.root, "archive"), "error");  // nothing answers on that port
  EXPECT_NE(userSystemctl({"list-timers", "--all"}).out.find(timer("archive")), std::string::npos);
  EXPECT_NE(unitProperty(timer("archive"), "TimersMonotonic").find("OnUnitActiveUSec=5min"), std::string::npos);

  // While the job is loaded the window's scheduler leaves the pulling to it.
  EXPECT_TRUE(ArchiveService(*app).archiveScheduleEnabled(bg_));
  EXPECT_EQ(env_.pull.calls(), 0);

  auto off = app->SetBackground(bg_, "archive", false);
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_EQ(*off, (BackgroundStatus{true, false}));
  EXPECT_FALSE(std::filesystem::exists(unitFile(service("archive"))));
  EXPECT_FALSE(std::filesystem::exists(unitFile(timer("archive"))));
  EXPECT_FALSE(std::filesystem::exists(unitFile("timers.target.wants/" + timer("archive"))));
  EXPECT_FALSE(active(timer("archive")));
  EXPECT_TRUE(ArchiveEnv::drainWake(*app));  // the scheduler takes over at once
  EXPECT_FALSE(ArchiveService(*app).archiveScheduleEnabled(bg_));
}

TEST_F(BackgroundSessionTest, BackupProfileDailyAtItsTime) {
  executable_ = backupExe_;
  writeBackupSettings({{"office", "21:30"}});
  auto app = env_.makeApp("backup");
  BackupService backup(*app);
  auto on = backup.SetBackupProfileBackground(bg_, "office", true);
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_EQ(*on, (BackgroundStatus{true, true}));
  EXPECT_NE(unitProperty(timer("backup-office"), "TimersCalendar").find("OnCalendar=*-*-* 21:30:00"),
            std::string::npos);
  EXPECT_NE(
      unitProperty(service("backup-office"), "ExecStart").find(" --worker backup-office --profile " + env_.root + " ;"),
      std::string::npos);
  // Switched on from the page: a first run at load.
  ASSERT_TRUE(eventually([&] { return workerDone("backup-office"); }))
      << unitProperty(service("backup-office"), "Result");
  const std::string started = unitProperty(service("backup-office"), "ExecMainStartTimestampMonotonic");

  // A new time in a save rewrites the timer, calendar only: no run at load.
  Settings in = coreOf(*app).readProfile().value();
  in.BackupProfiles[0].ScheduleTime = "22:15";
  auto saved = app->SaveSettings(in);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(test::readTestFile(unitFile(timer("backup-office"))), jobs::timerUnit([&] {
              jobs::JobSpec s = spec("backup-office");
              s.at = "22:15";
              s.calendarOnly = true;
              return s;
            }()));
  EXPECT_NE(unitProperty(timer("backup-office"), "TimersCalendar").find("OnCalendar=*-*-* 22:15:00"),
            std::string::npos);
  EXPECT_TRUE(test::timerQuietSinceStart(timer("backup-office")));
  EXPECT_EQ(unitProperty(service("backup-office"), "ExecMainStartTimestampMonotonic"), started);
  EXPECT_EQ(*backup.GetBackupProfileBackground(bg_, "office"), (BackgroundStatus{true, true}));

  auto off = backup.SetBackupProfileBackground(bg_, "office", false);
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_EQ(*off, (BackgroundStatus{true, false}));
  EXPECT_FALSE(std::filesystem::exists(unitFile(timer("backup-office"))));
}

// A profile folder and a program path with spaces, quotes, "%", "$" and
// Cyrillic letters: the worker systemd starts writes its record there.
TEST_F(BackgroundSessionTest, OddFolderAndProgramPath) {
  const std::string odd = dir_.file(R"(Лаборатория 100% $HOME "главная" it's)");
  executable_ = moveExecutable(archiveExe_, odd + "/Molvex Архив");
  env_.root = odd + "/Профиль $USER 50%";
  writeArchiveSettings();
  auto app = env_.makeApp("archive");
  auto on = app->SetBackground(bg_, "archive", true);
  ASSERT_TRUE(on) << on.error().text();
  ASSERT_TRUE(eventually([&] { return workerDone("archive"); })) << unitProperty(service("archive"), "Result");
  EXPECT_TRUE(std::filesystem::exists(env_.root + "/jobs/archive.json"));
  auto off = app->SetBackground(bg_, "archive", false);
  EXPECT_TRUE(off) << off.error().text();
}

// The program moved: the check before a scheduler pass and the backup
// edition's maintenance point every loaded job at the new path without a
// run at load; a profile whose backup runs is skipped and retried.
TEST_F(BackgroundSessionTest, MovedProgramIsFollowed) {
  executable_ = backupExe_;
  writeBackupSettings({{"default", "21:30"}, {"office", "06:00"}});
  auto app = env_.makeApp("backup");
  BackupService backup(*app);
  for (const std::string id : {"default", "office"}) {
    auto on = backup.SetBackupProfileBackground(bg_, id, true);
    ASSERT_TRUE(on) << on.error().text();
  }
  ASSERT_TRUE(eventually([&] { return workerDone("backup") && workerDone("backup-office"); }));
  const std::string startedDefault = unitProperty(service("backup"), "ExecMainStartTimestampMonotonic");
  const std::string startedOffice = unitProperty(service("backup-office"), "ExecMainStartTimestampMonotonic");

  executable_ = moveExecutable(backupExe_, dir_.file("Новое место/MolvexBackup"));
  std::filesystem::create_directories(env_.root + "/jobs");
  auto holder = std::make_unique<test::ChildProcess>(
      std::vector<std::string>{"/usr/bin/flock", "--close", env_.root + "/jobs/backup-office.lock", "/bin/sh", "-c",
                               "echo locked; exec sleep 60"});
  ASSERT_EQ(holder->readLine(), "locked");

  Context task = Context::background().withCancel();
  std::thread maintenance([&] { RunBackupScheduleMaintenance(task, *app, std::chrono::milliseconds(200)); });
  auto names = [&](const std::string& module) {
    auto text = fs::readFile(unitFile(service(module)));
    return text && *text == jobs::serviceUnit(spec(module), executable_);
  };
  EXPECT_TRUE(eventually([&] { return names("backup"); }, std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_FALSE(names("backup-office"));  // its backup still runs
  holder.reset();
  EXPECT_TRUE(eventually([&] { return names("backup-office"); }, std::chrono::seconds(30)));
  maintenance.join();  // the pass found nothing busy and ended
  task.cancel();

  for (const std::string module : {"backup", "backup-office"}) {
    EXPECT_TRUE(active(timer(module))) << module;
    EXPECT_EQ(test::readTestFile(unitFile(timer(module))).find(jobs::kUnitRunAtLoad), std::string::npos) << module;
    EXPECT_NE(unitProperty(service(module), "ExecStart").find("path=" + executable_ + " ;"), std::string::npos);
  }
  for (const std::string module : {"backup", "backup-office"}) EXPECT_TRUE(test::timerQuietSinceStart(timer(module)));
  EXPECT_EQ(unitProperty(service("backup"), "ExecMainStartTimestampMonotonic"), startedDefault);
  EXPECT_EQ(unitProperty(service("backup-office"), "ExecMainStartTimestampMonotonic"), startedOffice);
}

TEST_F(BackgroundSessionTest, ArchiveCheckBeforeASchedulerPassRebinds) {
  executable_ = archiveExe_;
  writeArchiveSettings();
  auto app = env_.makeApp("archive");
  ASSERT_TRUE(app->SetBackground(bg_, "archive", true));
  ASSERT_TRUE(eventually([&] { return workerDone("archive"); }));
  const std::string started = unitProperty(service("archive"), "ExecMainStartTimestampMonotonic");
  executable_ = moveExecutable(archiveExe_, dir_.file("Новое место/MolvexArchive"));
  EXPECT_TRUE(ArchiveService(*app).archiveScheduleEnabled(bg_));
  EXPECT_EQ(test::readTestFile(unitFile(service("archive"))), jobs::serviceUnit(spec("archive"), executable_));
  EXPECT_EQ(test::readTestFile(unitFile(timer("archive"))).find(jobs::kUnitRunAtLoad), std::string::npos);
  EXPECT_TRUE(active(timer("archive")));
  EXPECT_TRUE(test::timerQuietSinceStart(timer("archive")));
  EXPECT_EQ(unitProperty(service("archive"), "ExecMainStartTimestampMonotonic"), started);
  EXPECT_EQ(env_.pull.calls(), 0);
}

// A job set to load with the session that is not loaded (its load was
// owed by a window that closed, or its timer was stopped): the archive
// edition's scheduler pass loads it for the program as it is now, without a
// run at load, and leaves the pulling to it.
TEST_F(BackgroundSessionTest, ArchivePassLoadsAJobSetForTheSession) {
  executable_ = archiveExe_;
  writeArchiveSettings();
  auto app = env_.makeApp("archive");
  ASSERT_TRUE(app->SetBackground(bg_, "archive", true));
  ASSERT_TRUE(eventually([&] { return workerDone("archive"); }));
  ASSERT_TRUE(userSystemctl({"stop", timer("archive")}).success());
  ASSERT_FALSE(active(timer("archive")));
  EXPECT_EQ(*app->GetBackground(bg_, "archive"), (BackgroundStatus{true, false}));
  executable_ = moveExecutable(archiveExe_, dir_.file("Новое место/MolvexArchive"));
  EXPECT_TRUE(ArchiveService(*app).archiveScheduleEnabled(bg_));
  EXPECT_TRUE(active(timer("archive")));
  EXPECT_EQ(test::readTestFile(unitFile(service("archive"))), jobs::serviceUnit(spec("archive"), executable_));
  EXPECT_EQ(test::readTestFile(unitFile(timer("archive"))).find(jobs::kUnitRunAtLoad), std::string::npos);
  EXPECT_TRUE(test::timerQuietSinceStart(timer("archive")));
  EXPECT_EQ(*app->GetBackground(bg_, "archive"), (BackgroundStatus{true, true}));
  EXPECT_EQ(env_.pull.calls(), 0);
}

// A profile's job set to load with the session but not loaded counts as on
// for a save: a new time moves it (and loads it, calendar only), a removed
// profile takes it away, so that the next session starts neither the old
// time nor a job of a profile that is gone.
TEST_F(BackgroundSessionTest, SaveMovesAJobSetForTheSession) {
  executable_ = backupExe_;
  writeBackupSettings({{"office", "04:15"}});
  auto app = env_.makeApp("backup");
  ASSERT_TRUE(BackupService(*app).SetBackupProfileBackground(bg_, "office", true));
  ASSERT_TRUE(eventually([&] { return workerDone("backup-office"); }));
  ASSERT_TRUE(userSystemctl({"stop", timer("backup-office")}).success());

  Settings in = coreOf(*app).readProfile().value();
  in.BackupProfiles[0].ScheduleTime = "05:45";
  auto saved = app->SaveSettings(in);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_TRUE(active(timer("backup-office")));
  EXPECT_NE(calendar("backup-office").find("OnCalendar=*-*-* 05:45:00"), std::string::npos);
  EXPECT_TRUE(test::timerQuietSinceStart(timer("backup-office")));

  ASSERT_TRUE(userSystemctl({"stop", timer("backup-office")}).success());
  in.BackupProfiles.clear();
  saved = app->SaveSettings(in);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_FALSE(std::filesystem::exists(unitFile(timer("backup-office"))));
  EXPECT_FALSE(std::filesystem::exists(unitFile(service("backup-office"))));
  EXPECT_FALSE(std::filesystem::exists(unitFile("timers.target.wants/" + timer("backup-office"))));
}

// Changes from a window whose manager fails its questions: the change says
// why and leaves settings and job as they were; the next question asks
// again, and the same change then reaches the job.
TEST_F(BackgroundSessionTest, ChangesWhileTheManagerFails) {
  struct Row {
    std::string name;
    std::string id;  // of the profile, one per row
    int failing;     // how many calls fail from the window's start
    std::function<void(Settings&)> change;
    std::string time;  // of the profile in the settings afterwards; empty: gone
  };
  const std::vector<Row> rows = {
      {"a saved time while the first question fails", "office", 1,
       [](Settings& s) { s.BackupProfiles[0].ScheduleTime = "05:45"; }, "05:45"},
      {"a profile removed while every question fails", "lab", 1000, [](Settings& s) { s.BackupProfiles.clear(); }, ""},
  };
  executable_ = backupExe_;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string module = "backup-" + row.id;
    writeBackupSettings({{row.id, "04:15"}});
    {
      auto first = newWindow("backup");
      ASSERT_TRUE(BackupService(*first).SetBackupProfileBackground(bg_, row.id, true));
    }
    ASSERT_TRUE(eventually([&] { return workerDone(module); }));
    const std::string stored = test::readTestFile(env_.settingsFile());

    auto calls = std::make_shared<std::atomic<int>>(0);
    auto systemctl = std::make_shared<StepSystemctl>(
        [calls, n = row.failing](const Context&, const std::vector<std::string>&) -> std::optional<ProcessResult> {
          if (++*calls <= n) return refused();
          return std::nullopt;
        });
    auto app = newWindow("backup", systemctl);
    Settings in = coreOf(*app).readProfile().value();
    row.change(in);
    auto saved = app->SaveSettings(in);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), kRefusedText);
    EXPECT_EQ(test::readTestFile(env_.settingsFile()), stored);
    EXPECT_TRUE(active(timer(module)));
    EXPECT_NE(calendar(module).find("OnCalendar=*-*-* 04:15:00"), std::string::npos);

    // The manager answers again: the same save reaches the job.
    if (row.failing > 1) app = newWindow("backup");
    saved = app->SaveSettings(in);
    ASSERT_TRUE(saved) << saved.error().text();
    if (row.time.empty()) {
      EXPECT_FALSE(active(timer(module)));
      EXPECT_FALSE(std::filesystem::exists(unitFile(timer(module))));
      EXPECT_FALSE(std::filesystem::exists(unitFile("timers.target.wants/" + timer(module))));
    } else {
      EXPECT_TRUE(active(timer(module)));
      EXPECT_NE(calendar(module).find("OnCalendar=*-*-* " + row.time + ":00"), std::string::npos);
      ASSERT_TRUE(BackupService(*app).SetBackupProfileBackground(bg_, row.id, false));
    }
  }
}

// One silence of the manager, 12 seconds (past the bound of a check), seen
// by two windows of two storage profiles at once: one switching its
// profile's job off, whose last reading of the folder meets the silence,
// answers off; one started during it rebinds the loaded job of the moved
// program once the manager answers, and shows it on at its time.
TEST_F(BackgroundSessionTest, ManagerSilentFor12Seconds) {
  executable_ = backupExe_;
  const std::string rootA = env_.root, rootB = dir_.file("second profile");
  // The window that switches off, on the second storage profile.
  env_.root = rootB;
  writeBackupSettings({{"office", "06:00"}});
  ASSERT_TRUE(BackupService(*newWindow("backup")).SetBackupProfileBackground(bg_, "office", true));
  ASSERT_TRUE(eventually([&] { return workerDone("backup-office"); }));
  const std::string timerB = timer("backup-office");
  const int manager = test::sessionManagerPid();
  ASSERT_GT(manager, 0);
  std::atomic<bool> silent = false;
  auto systemctl =
      std::make_shared<StepSystemctl>(nullptr, [&](const std::vector<std::string>& args, const ProcessResult& r) {
        if (!silent && !args.empty() && args[0] == "disable" && r.success()) {
          silent = true;
          ::kill(manager, SIGSTOP);
        }
      });
  auto switching = newWindow("backup", systemctl);
  // The window started in the silence, on the first.
  env_.root = rootA;
  writeBackupSettings({{"default", "21:30"}});
  ASSERT_TRUE(BackupService(*newWindow("backup")).SetBackupProfileBackground(bg_, "default", true));
  ASSERT_TRUE(eventually([&] { return workerDone("backup"); }));
  executable_ = moveExecutable(backupExe_, dir_.file("Новое место/MolvexBackup"));

  std::optional<Result<BackgroundStatus>> off;
  std::thread switchOff([&] { off = BackupService(*switching).SetBackupProfileBackground(bg_, "office", false); });
  ASSERT_TRUE(eventually([&] { return silent.load(); }, std::chrono::seconds(30)));
  const auto stopped = std::chrono::steady_clock::now();
  auto started = newWindow("backup");
  Context task = Context::background().withCancel();
  std::thread maintenance([&] { RunBackupScheduleMaintenance(task, *started, std::chrono::milliseconds(200)); });
  std::this_thread::sleep_until(stopped + std::chrono::seconds(12));
  ASSERT_EQ(::kill(manager, SIGCONT), 0);

  switchOff.join();
  ASSERT_TRUE(off && *off) << (off ? off->error().text() : "");
  EXPECT_EQ(**off, (BackgroundStatus{true, false}));
  EXPECT_FALSE(std::filesystem::exists(unitFile(timerB)));
  EXPECT_FALSE(std::filesystem::exists(unitFile("timers.target.wants/" + timerB)));
  EXPECT_FALSE(active(timerB));

  EXPECT_TRUE(eventually(
      [&] {
        auto text = fs::readFile(unitFile(service("backup")));
        return text && *text == jobs::serviceUnit(spec("backup"), executable_);
      },
      std::chrono::seconds(30)));
  maintenance.join();  // the pass that was answered found nothing left to do
  task.cancel();
  EXPECT_TRUE(active(timer("backup")));
  EXPECT_NE(calendar("backup").find("OnCalendar=*-*-* 21:30:00"), std::string::npos);
  auto shown = BackupService(*started).GetBackupProfileBackground(bg_, "default");
  ASSERT_TRUE(shown) << shown.error().text();
  EXPECT_EQ(*shown, (BackgroundStatus{true, true}));
}

// systemctl reaches the manager over the user bus when its private socket
// is gone, and when the program runs without XDG_RUNTIME_DIR (as from su
// or sudo -u), with only the bus's address: the switch, the state and a
// saved time reach the job there too.
TEST_F(BackgroundSessionTest, ManagerReachedOverTheUserBus) {
  struct Row {
    std::string name;
    bool socketAway, noRuntimeFolder;
  };
  executable_ = backupExe_;
  const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
  // The manager takes its name on the bus a moment after it runs.
  ASSERT_TRUE(eventually([] {
    auto owner = runProcess(Context::background().withTimeout(std::chrono::seconds(10)),
                            {systemd::findBusctl(), "--user", "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "NameHasOwner", "s", "org.freedesktop.systemd1"});
    return owner && owner->out.starts_with("b true");
  }));
  for (const Row& row :
       {Row{"private socket renamed away", true, false}, Row{"no XDG_RUNTIME_DIR, the bus kept", false, true}}) {
    SCOPED_TRACE(row.name);
    const std::string id = row.socketAway ? "away" : "bus";
    const std::string module = "backup-" + id;
    writeBackupSettings({{id, "04:15"}});
    {
      std::optional<SocketAway> away;
      if (row.socketAway) away.emplace();
      ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime + "/bus");
      ScopedEnv folder("XDG_RUNTIME_DIR", row.noRuntimeFolder ? std::nullopt : std::optional(runtime));
      auto app = newWindow("backup");
      BackupService backup(*app);
      auto on = backup.SetBackupProfileBackground(bg_, id, true);
      ASSERT_TRUE(on) << on.error().text();
      EXPECT_EQ(*on, (BackgroundStatus{true, true}));
      auto state = backup.GetBackupProfileBackground(bg_, id);
      ASSERT_TRUE(state) << state.error().text();
      EXPECT_EQ(*state, (BackgroundStatus{true, true}));
      // The run at load holds the profile's job lock until it ends.
      ASSERT_TRUE(eventually([&] { return workerDone(module); }));
      Settings in = coreOf(*app).readProfile().value();
      in.BackupProfiles[0].ScheduleTime = "05:45";
      auto saved = app->SaveSettings(in);
      ASSERT_TRUE(saved) << saved.error().text();
      EXPECT_EQ(saved->BackgroundNotice, "");
    }
    EXPECT_TRUE(active(timer(module)));
    EXPECT_NE(calendar(module).find("OnCalendar=*-*-* 05:45:00"), std::string::npos);
    ASSERT_TRUE(BackupService(*newWindow("backup")).SetBackupProfileBackground(bg_, id, false));
  }
}

// A session that reaches no manager (its socket gone, its bus elsewhere)
// while the jobs' files and enable links stand in the unit folder: a saved
// time and a removed profile reach those files and say so, the settings
// say the same, and the next session runs what they say.
TEST_F(BackgroundSessionTest, NoManagerReachedKeepsTheFilesInStep) {
  executable_ = backupExe_;
  writeBackupSettings({{"office", "04:15"}, {"lab", "04:15"}});
  {
    auto first = newWindow("backup");
    for (const std::string id : {"office", "lab"})
      ASSERT_TRUE(BackupService(*first).SetBackupProfileBackground(bg_, id, true));
  }
  ASSERT_TRUE(eventually([&] { return workerDone("backup-office") && workerDone("backup-lab"); }));
  {
    SocketAway away;
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_.file("no-bus"));
    auto app = newWindow("backup");
    EXPECT_EQ(*BackupService(*app).GetBackupProfileBackground(bg_, "office"), (BackgroundStatus{false, false}));
    Settings in = coreOf(*app).readProfile().value();
    in.BackupProfiles[0].ScheduleTime = "05:45";
    in.BackupProfiles.pop_back();
    auto saved = app->SaveSettings(in);
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(saved->BackgroundNotice,
              "Расписание фоновых заданий изменится со следующим входом в систему: сейчас пользовательский менеджер "
              "служб systemd недоступен.");
    Settings stored = coreOf(*app).readProfile().value();
    ASSERT_EQ(stored.BackupProfiles.size(), 1u);
    EXPECT_EQ(stored.BackupProfiles[0].ScheduleTime, "05:45");
  }
  jobs::JobSpec moved = spec("backup-office");
  moved.at = "05:45";
  moved.calendarOnly = true;
  EXPECT_EQ(test::readTestFile(unitFile(timer("backup-office"))), jobs::timerUnit(moved));
  EXPECT_TRUE(std::filesystem::is_symlink(unitFile("timers.target.wants/" + timer("backup-office"))));
  for (const std::string& f : {unitFile(timer("backup-lab")), unitFile(service("backup-lab")),
                               unitFile("timers.target.wants/" + timer("backup-lab"))})
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(f))) << f;

  // The next session.
  const int manager = test::sessionManagerPid();
  ASSERT_EQ(::kill(manager, SIGTERM), 0);
  ASSERT_TRUE(test::processEnded(manager));
  ASSERT_GT(test::startSessionManager(), 0);
  EXPECT_TRUE(eventually([&] { return active(timer("backup-office")); }, std::chrono::seconds(30)));
  EXPECT_NE(calendar("backup-office").find("OnCalendar=*-*-* 05:45:00"), std::string::npos);
  EXPECT_FALSE(active(timer("backup-lab")));
  EXPECT_EQ(unitProperty(timer("backup-lab"), "LoadState"), "not-found");
}

// The archive window started from a copy of the program in a new place,
// ten times: its page's look at the job comes while the start-up pass has
// the job unloaded for its rebinding, and shows the job on all the same.
TEST_F(BackgroundSessionTest, ArchivePageAfterItsStartUpPass) {
  executable_ = archiveExe_;
  writeArchiveSettings();
  ASSERT_TRUE(newWindow("archive")->SetBackground(bg_, "archive", true));
  ASSERT_TRUE(eventually([&] { return workerDone("archive"); }));
  for (int start = 0; start < 10; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    executable_ = moveExecutable(executable_, dir_.file("copy-" + std::to_string(start) + "/MolvexArchive"));
    std::atomic<bool> between = false, looked = false;
    // The pass's rebinding, held between its unload and its load until the
    // page has had its look (or a while has passed).
    auto systemctl =
        std::make_shared<StepSystemctl>(nullptr, [&](const std::vector<std::string>& args, const ProcessResult& r) {
          if (args.empty() || args[0] != "disable" || !r.success()) return;
          between = true;
          eventually([&] { return looked.load(); }, std::chrono::milliseconds(300));
        });
    auto app = newWindow("archive", systemctl);
    armStartupPass(*app);
    Context task = Context::background().withCancel();
    std::thread scheduler([&] { runScheduler(task, *app); });
    std::optional<Result<BackgroundStatus>> shown;
    std::thread page([&] {
      eventually([&] { return between.load(); }, std::chrono::seconds(30));
      shown = app->GetBackground(bg_, "archive");
      looked = true;
    });
    page.join();
    task.cancel();
    scheduler.join();
    EXPECT_TRUE(between);
    ASSERT_TRUE(shown && *shown) << (shown ? shown->error().text() : "");
    EXPECT_EQ(**shown, (BackgroundStatus{true, true}));
    EXPECT_TRUE(active(timer("archive")));
  }
  EXPECT_EQ(env_.pull.calls(), 0);
}

// The backup window, stopped by SIGTERM 3 s into its maintenance's call to
// a manager that hangs: it is gone at once, not when that call's bound
// runs out.
TEST_F(BackgroundSessionTest, BackupWindowEndsWhileItsMaintenanceWaits) {
  const std::string base = dir_.file("window");
  env_.root = base + "/MolvexStorage";
  executable_ = backupExe_;
  writeBackupSettings({{"default", "04:15"}});
  ASSERT_TRUE(BackupService(*newWindow("backup")).SetBackupProfileBackground(bg_, "default", true));
  ASSERT_TRUE(eventually([&] { return workerDone("backup"); }));

  test::ChildProcess display({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"});
  const std::string number = display.readLine();
  ASSERT_FALSE(number.empty()) << "Xvfb did not start";
  // The maintenance waits for the settings lock until the window is up (a
  // toolkit that starts beside a stopped manager waits on the bus itself).
  auto holder = std::make_unique<test::ChildProcess>(std::vector<std::string>{
      "/usr/bin/flock", "--close", env_.root + "/settings.lock", "/bin/sh", "-c", "echo locked; exec sleep 120"});
  ASSERT_EQ(holder->readLine(), "locked");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (std::string extra : {"DISPLAY=:" + number, std::string("GDK_BACKEND=x11"), std::string("NO_AT_BRIDGE=1"),
                            std::string("WEBKIT_DISABLE_COMPOSITING_MODE=1"), std::string("MOLVEX_TEST_NO_OPENER=1"),
                            "MOLVEX_STORAGE_PROFILE=" + base, "MOLVEX_TEST_SHELL_TRACE=" + dir_.file("trace.log"),
                            "LSAN_OPTIONS=suppressions=" + std::string(MOLVEX_SOURCE_DIR) +
                                "/tests/platform/shell/lsan.supp:print_suppressions=0"})
    env.push_back(extra);
  // The built one, beside its window module.
  const std::string program = MOLVEX_BACKUP_EXE;
  std::vector<char*> envp, argv{const_cast<char*>(program.c_str()), nullptr};
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t window = 0;
  ASSERT_EQ(::posix_spawn(&window, program.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  const bool up = eventually([&] {
    auto trace = fs::readFile(dir_.file("trace.log"));
    return trace && trace->find("loaded molvex://app/") != std::string::npos;
  });
  const int manager = test::sessionManagerPid();
  ASSERT_EQ(::kill(manager, SIGSTOP), 0);
  holder.reset();
  // Its maintenance asks the manager, which does not answer.
  auto asking = [&] {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::ifstream stat(e.path() / "stat");
      std::string line;
      if (!std::getline(stat, line) || line.find("(systemctl)") == std::string::npos) continue;
      std::istringstream rest(line.substr(line.rfind(')') + 2));
      std::string state;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == window) return true;
    }
    return false;
  };
  const bool waits = up && eventually(asking, std::chrono::seconds(30));
  if (waits) std::this_thread::sleep_for(std::chrono::seconds(3));
  ::kill(window, SIGTERM);
  int status = 0;
  const bool gone = eventually([&] { return ::waitpid(window, &status, WNOHANG) == window; }, std::chrono::seconds(5));
  if (!gone) {
    ::kill(window, SIGKILL);
    ::waitpid(window, &status, 0);
  }
  ASSERT_EQ(::kill(manager, SIGCONT), 0);
  EXPECT_TRUE(waits) << test::readTestFile(dir_.file("trace.log"));
  EXPECT_TRUE(gone);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(active(timer("backup")));
}

}  // namespace
}  // namespace molvex::storage
