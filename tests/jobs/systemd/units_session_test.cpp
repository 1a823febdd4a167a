// The jobs of Agents on a real systemd user manager (made per test by the
// session script): unit files, the timer's state, the run at load, the
// schedule the manager reports, the rewrite after a move, and failing
// systemctl calls that must leave the earlier files and state in place.
// The "executable" is a shell script that records how it was started in
// its profile folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "jobs/detail/units.h"
#include "jobs/jobs.h"
#include "support/systemd_session.h"
#include "support/tempdir.h"

namespace molvex::jobs {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::unitProperty;
using test::userSystemctl;

constexpr const char* kBase = "org.example.storage";

// One start of the worker: its own path and its arguments.
using Start = std::vector<std::string>;

class UnitSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MOLVEX_NEED_SYSTEMD_SESSION();
    std::filesystem::create_directories(profile_);
    makeWorker(exe_);
  }

  static void makeWorker(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    test::writeTestFile(path, "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" >> \"$4/runs\"\nprintf '\\n' >> \"$4/runs\"\n");
    ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
  }

  Options options(std::shared_ptr<const systemd::Runner> systemctl = nullptr) const {
    Options o;
    o.runner = launchctl::newRunner(dir_.file("no-launchctl"));
    o.systemctl = systemctl ? systemctl : systemd::newRunner(systemd::findSystemctl());
    o.baseIdentifier = kBase;
    return o;
  }
  Agents agents() const { return Agents(options()); }

  JobSpec spec(const std::string& module, const std::string& at = "", bool calendarOnly = false,
               const std::string& profile = "") const {
    JobSpec s = jobSpec(kBase, module, profile.empty() ? profile_ : profile).value();
    s.at = at;
    s.calendarOnly = calendarOnly;
    return s;
  }
  std::string unitFile(const std::string& name) const { return test::sessionUnitFolder() + "/" + name; }
  std::string timerName(const std::string& module, const std::string& profile = "") const {
    return timerUnitName(spec(module, "", false, profile));
  }
  std::string serviceName(const std::string& module, const std::string& profile = "") const {
    return serviceUnitName(spec(module, "", false, profile));
  }
  bool active(const std::string& timer) const { return userSystemctl({"is-active", timer}).out == "active\n"; }

  static std::vector<Start> runs(const std::string& profile) {
    std::vector<Start> out;
    std::error_code ec;
    if (!std::filesystem::exists(profile + "/runs", ec)) return out;
    std::string log = test::readTestFile(profile + "/runs");
    size_t start = 0;
    while (start < log.size()) {
      size_t end = log.find('\n', start);
      if (end == std::string::npos) break;
      Start run;
      std::string_view record(log.data() + start, end - start);
      size_t at = 0;
      while (at < record.size()) {
        size_t nul = record.find('\0', at);
        run.emplace_back(record.substr(at, nul - at));
        at = nul + 1;
      }
      out.push_back(run);
      start = end + 1;
    }
    return out;
  }
  // When the timer last started its service, and when the timer itself
  // last started: a timer that has not started again cannot have fired its
  // run at load again, and one that never fired has "0".
  static std::string lastTrigger(const std::string& timer) { return unitProperty(timer, "LastTriggerUSecMonotonic"); }
  static std::string timerStarted(const std::string& timer) {
    return unitProperty(timer, "ActiveEnterTimestampMonotonic");
  }
  std::string enableLink(const std::string& timer) const {
    return test::sessionUnitFolder() + "/timers.target.wants/" + timer;
  }

  Context ctx_ = Context::background().withTimeout(60s);
  test::TempDir dir_;
  std::string profile_ = dir_.file("profile");
  std::string exe_ = dir_.file("app/MolvexArchive");
};

TEST_F(UnitSessionTest, ArchiveJobOnAndOff) {
  Agents a = agents();
  ASSERT_EQ(a.scheduler(ctx_).value(), Scheduler::Systemd);
  ASSERT_TRUE(a.supported(ctx_).value());
  auto before = a.enabled(ctx_, "archive", profile_);
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_FALSE(*before);

  auto on = a.setEnabled(ctx_, "archive", profile_, exe_, true);
  ASSERT_TRUE(on) << on.error().text();
  const std::string service = unitFile(serviceName("archive")), timer = unitFile(timerName("archive"));
  EXPECT_EQ(test::readTestFile(service), serviceUnit(spec("archive"), exe_));
  EXPECT_EQ(test::readTestFile(timer), timerUnit(spec("archive")));
  for (const std::string& f : {service, timer}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  struct stat folder {};
  ASSERT_EQ(::stat(test::sessionUnitFolder().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);

  EXPECT_TRUE(active(timerName("archive")));
  EXPECT_TRUE(*a.enabled(ctx_, "archive", profile_));
  // The run at load: the worker command line exactly.
  ASSERT_TRUE(eventually([&] { return runs(profile_).size() == 1; }));
  EXPECT_EQ(runs(profile_)[0], (Start{exe_, "--worker", "archive", "--profile", profile_}));
  // Every 300 seconds from the last run.
  EXPECT_NE(userSystemctl({"list-timers", "--all"}).out.find(timerName("archive")), std::string::npos);
  EXPECT_NE(unitProperty(timerName("archive"), "TimersMonotonic").find("OnUnitActiveUSec=5min"), std::string::npos);

  // Asking again with the same definition changes nothing: the timer is
  // not started again, so no second run.
  ASSERT_TRUE(eventually([&] { return lastTrigger(timerName("archive")) != "0"; }));
  const std::string triggered = lastTrigger(timerName("archive")), started = timerStarted(timerName("archive"));
  ASSERT_TRUE(a.setEnabled(ctx_, "archive", profile_, exe_, true));
  EXPECT_EQ(timerStarted(timerName("archive")), started);
  EXPECT_EQ(lastTrigger(timerName("archive")), triggered);
  EXPECT_EQ(runs(profile_).size(), 1u);

  auto off = a.setEnabled(ctx_, "archive", profile_, exe_, false);
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_FALSE(std::filesystem::exists(service));
  EXPECT_FALSE(std::filesystem::exists(timer));
  EXPECT_FALSE(std::filesystem::exists(test::sessionUnitFolder() + "/timers.target.wants/" + timerName("archive")));
  EXPECT_FALSE(active(timerName("archive")));
  EXPECT_FALSE(*a.enabled(ctx_, "archive", profile_));
  EXPECT_EQ(userSystemctl({"list-timers", "--all"}).out.find(timerName("archive")), std::string::npos);
  // Off again: nothing to do.
  EXPECT_TRUE(a.setEnabled(ctx_, "archive", profile_, exe_, false));
}

// A timer stopped by hand is not loaded, yet still enabled for the next
// session: switching the job off takes that away too.
TEST_F(UnitSessionTest, TimerStoppedByHandIsRemovedWhole) {
  Agents a = agents();
  ASSERT_TRUE(a.setEnabledAt(ctx_, "backup", profile_, exe_, "", true, true));
  const std::string wants = test::sessionUnitFolder() + "/timers.target.wants/" + timerName("backup");
  ASSERT_TRUE(std::filesystem::exists(wants));
  ASSERT_TRUE(userSystemctl({"stop", timerName("backup")}).success());
  EXPECT_FALSE(*a.enabled(ctx_, "backup", profile_));
  ASSERT_TRUE(a.setEnabledAt(ctx_, "backup", profile_, exe_, "", false, false));
  EXPECT_FALSE(std::filesystem::exists(wants));
  EXPECT_FALSE(std::filesystem::exists(unitFile(timerName("backup"))));
  EXPECT_FALSE(std::filesystem::exists(unitFile(serviceName("backup"))));
  EXPECT_EQ(unitProperty(timerName("backup"), "LoadState"), "not-found");
}

TEST_F(UnitSessionTest, BackupJobDailyAtItsTime) {
  Agents a = agents();
  ASSERT_TRUE(a.setEnabledAt(ctx_, "backup-office", profile_, exe_, "21:30", true, true));
  const std::string timer = timerName("backup-office");
  EXPECT_TRUE(active(timer));
  EXPECT_NE(unitProperty(timer, "TimersCalendar").find("OnCalendar=*-*-* 21:30:00"), std::string::npos)
      << unitProperty(timer, "TimersCalendar");
  EXPECT_EQ(unitProperty(timer, "Persistent"), "yes");
  EXPECT_NE(unitProperty(serviceName("backup-office"), "ExecStart")
                .find("argv[]=" + exe_ + " --worker backup-office --profile " + profile_ + " ;"),
            std::string::npos);
  // Calendar only: never fired, and nothing but the calendar can fire it.
  EXPECT_TRUE(test::timerQuietSinceStart(timer));
  EXPECT_EQ(unitProperty(serviceName("backup-office"), "ExecMainStartTimestampMonotonic"), "0");

  // A new time rewrites the timer (still without a run).
  ASSERT_TRUE(a.setEnabledAt(ctx_, "backup-office", profile_, exe_, "06:05", true, true));
  EXPECT_EQ(test::readTestFile(unitFile(timer)), timerUnit(spec("backup-office", "06:05", true)));
  EXPECT_NE(unitProperty(timer, "TimersCalendar").find("OnCalendar=*-*-* 06:05:00"), std::string::npos);
  EXPECT_TRUE(test::timerQuietSinceStart(timer));
  EXPECT_EQ(runs(profile_).size(), 0u);

  // The default profile with the run at load, at the default time.
  ASSERT_TRUE(a.setEnabledAt(ctx_, "backup", profile_, exe_, "", true, false));
  EXPECT_NE(unitProperty(timerName("backup"), "TimersCalendar").find("OnCalendar=*-*-* 03:00:00"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return runs(profile_).size() == 1; }));
  EXPECT_EQ(runs(profile_)[0], (Start{exe_, "--worker", "backup", "--profile", profile_}));
}

// Spaces, quotes, backslashes, "%", "$" and Cyrillic letters in the profile
// folder and the executable's path reach the worker byte for byte, for a
// path systemd starts by itself and for one it starts through nice.
TEST_F(UnitSessionTest, OddPathsReachTheWorkerUnchanged) {
  Agents a = agents();
  struct Case {
    std::string exe, profile;
  };
  const std::string odd = dir_.file(R"(Папка 100% $HOME ${USER} it's "q" back\slash)");
  for (const Case& c : std::vector<Case>{
           {dir_.file("Программы 100% $HOME/Molvex Архив"), odd + "/профиль"},
           {odd + "/bin/Molvex", dir_.file(R"(p "1" 'x' \n %s $$)")},
       }) {
    makeWorker(c.exe);
    std::filesystem::create_directories(c.profile);
    auto on = a.setEnabled(ctx_, "archive", c.profile, c.exe, true);
    ASSERT_TRUE(on) << on.error().text();
    ASSERT_TRUE(eventually([&] { return runs(c.profile).size() == 1; })) << c.exe;
    EXPECT_EQ(runs(c.profile)[0], (Start{c.exe, "--worker", "archive", "--profile", c.profile}));
    // Also the form systemd-analyze checks.
    const std::string service = unitFile(serviceName("archive", c.profile));
    auto verify =
        runProcess(Context::background().withTimeout(60s),
                   {"systemd-analyze", "--user", "verify", service, unitFile(timerName("archive", c.profile))},
                   {.mergeOutput = true});
    ASSERT_TRUE(verify);
    EXPECT_TRUE(verify->success()) << verify->out;
    EXPECT_TRUE(a.setEnabled(ctx_, "archive", c.profile, c.exe, false));
  }
}

TEST_F(UnitSessionTest, UnitFilesPassVerify) {
  Agents a = agents();
  ASSERT_TRUE(a.setEnabled(ctx_, "archive", profile_, exe_, true));
  ASSERT_TRUE(a.setEnabledAt(ctx_, "backup-office", profile_, exe_, "21:30", true, false));
  ASSERT_TRUE(a.setEnabledAt(ctx_, "backup", profile_, exe_, "", true, true));
  std::vector<std::string> argv{"systemd-analyze", "--user", "verify"};
  for (const std::string m : {"archive", "backup-office", "backup"}) {
    argv.push_back(unitFile(serviceName(m)));
    argv.push_back(unitFile(timerName(m)));
  }
  auto verify = runProcess(Context::background().withTimeout(60s), argv, {.mergeOutput = true});
  ASSERT_TRUE(verify);
  EXPECT_TRUE(verify->success()) << verify->out;
  EXPECT_EQ(verify->out, "");
}

// After the program moved, only a loaded job is rewritten, without a run at
// load; a job whose files already name the program is left alone.
TEST_F(UnitSessionTest, RebindFollowsTheExecutable) {
  Agents a = agents();
  const std::string moved = dir_.file("moved app/MolvexArchive");
  makeWorker(moved);
  Rebound none = a.rebindEnabledArchive(ctx_, profile_, moved);
  EXPECT_FALSE(none.loaded || none.error);
  EXPECT_FALSE(std::filesystem::exists(unitFile(serviceName("archive"))));

  ASSERT_TRUE(a.setEnabled(ctx_, "archive", profile_, exe_, true));
  ASSERT_TRUE(a.setEnabledAt(ctx_, "backup-office", profile_, exe_, "21:30", true, false));
  ASSERT_TRUE(eventually([&] { return runs(profile_).size() == 2; }));

  Rebound same = a.rebindEnabledArchive(ctx_, profile_, exe_);
  EXPECT_TRUE(same.loaded);
  EXPECT_FALSE(same.error);
  EXPECT_EQ(test::readTestFile(unitFile(timerName("archive"))), timerUnit(spec("archive")));

  Rebound archive = a.rebindEnabledArchive(ctx_, profile_, moved);
  EXPECT_TRUE(archive.loaded);
  EXPECT_FALSE(archive.error) << archive.error->text();
  Rebound backup = a.rebindEnabledBackup(ctx_, "backup-office", profile_, moved, "21:30");
  EXPECT_TRUE(backup.loaded);
  EXPECT_FALSE(backup.error) << backup.error->text();
  EXPECT_EQ(test::readTestFile(unitFile(serviceName("archive"))), serviceUnit(spec("archive"), moved));
  EXPECT_EQ(test::readTestFile(unitFile(timerName("archive"))), timerUnit(spec("archive", "", true)));
  EXPECT_EQ(test::readTestFile(unitFile(serviceName("backup-office"))), serviceUnit(spec("backup-office"), moved));
  EXPECT_EQ(test::readTestFile(unitFile(timerName("backup-office"))), timerUnit(spec("backup-office", "21:30", true)));
  EXPECT_TRUE(active(timerName("archive")));
  EXPECT_TRUE(active(timerName("backup-office")));
  EXPECT_NE(unitProperty(serviceName("archive"), "ExecStart").find("path=" + moved + " ;"), std::string::npos);
  // Started again without a run at load.
  EXPECT_TRUE(test::timerQuietSinceStart(timerName("archive")));
  EXPECT_TRUE(test::timerQuietSinceStart(timerName("backup-office")));
  EXPECT_EQ(runs(profile_).size(), 2u);

  // The calendar-only form for this program is current: nothing changes.
  Rebound again = a.rebindEnabledArchive(ctx_, profile_, moved);
  EXPECT_TRUE(again.loaded);
  EXPECT_FALSE(again.error);

  // A loaded job whose file went missing reports loaded with the read error.
  std::filesystem::remove(unitFile(serviceName("archive")));
  Rebound lost = a.rebindEnabledArchive(ctx_, profile_, moved);
  EXPECT_TRUE(lost.loaded);
  ASSERT_TRUE(lost.error);
  EXPECT_TRUE(lost.error->text().starts_with("чтение определения задания systemd: ")) << lost.error->text();
}

// A unit folder that cannot be written: the earlier files and the loaded
// timer stay as they were.
TEST_F(UnitSessionTest, ReadOnlyUnitFolderLeavesTheEarlierJob) {
  Agents a = agents();
  ASSERT_TRUE(a.setEnabled(ctx_, "archive", profile_, exe_, true));
  const std::string service = unitFile(serviceName("archive")), timer = unitFile(timerName("archive"));
  const std::string oldService = test::readTestFile(service), oldTimer = test::readTestFile(timer);
  const std::string moved = dir_.file("moved/MolvexArchive");
  makeWorker(moved);
  {
    test::ReadOnlyFolder frozen(test::sessionUnitFolder());
    ASSERT_TRUE(frozen.ok());
    auto on = a.setEnabled(ctx_, "archive", profile_, moved, true);
    ASSERT_FALSE(on);
    EXPECT_TRUE(on.error().text().starts_with("запись определения задания systemd: ")) << on.error().text();
    auto off = a.setEnabled(ctx_, "archive", profile_, exe_, false);
    ASSERT_FALSE(off);
    EXPECT_TRUE(off.error().text().starts_with("отключение задания systemd: ")) << off.error().text();
    Rebound r = a.rebindEnabledArchive(ctx_, profile_, moved);
    EXPECT_TRUE(r.loaded);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->text().starts_with("запись определения задания systemd: ")) << r.error->text();
  }
  EXPECT_EQ(test::readTestFile(service), oldService);
  EXPECT_EQ(test::readTestFile(timer), oldTimer);
  EXPECT_TRUE(active(timerName("archive")));

  // A new job whose timer cannot be enabled (its wants folder is frozen):
  // no file of it remains and nothing is active.
  const std::string wants = test::sessionUnitFolder() + "/timers.target.wants";
  test::ReadOnlyFolder frozen(wants);
  ASSERT_TRUE(frozen.ok());
  auto backup = a.setEnabledAt(ctx_, "backup-office", profile_, exe_, "21:30", true, false);
  ASSERT_FALSE(backup);
  EXPECT_TRUE(backup.error().text().starts_with("включение задания systemd: ")) << backup.error().text();
  EXPECT_FALSE(std::filesystem::exists(unitFile(serviceName("backup-office"))));
  EXPECT_FALSE(std::filesystem::exists(unitFile(timerName("backup-office"))));
  EXPECT_FALSE(active(timerName("backup-office")));
  EXPECT_EQ(unitProperty(timerName("backup-office"), "LoadState"), "not-found");
}

// A manager that stops answering in the middle: the check fails within the
// caller's bound, files and timer stay; a manager that is gone gives the
// exit status of systemctl.
TEST_F(UnitSessionTest, ManagerStoppedMidTest) {
  Agents a = agents();
  ASSERT_TRUE(a.setEnabled(ctx_, "archive", profile_, exe_, true));
  const std::string service = unitFile(serviceName("archive"));
  const std::string oldService = test::readTestFile(service);
  const std::string moved = dir_.file("moved/MolvexArchive");
  makeWorker(moved);
  const int manager = test::sessionManagerPid();
  ASSERT_GT(manager, 0);

  ASSERT_EQ(::kill(manager, SIGSTOP), 0);
  auto frozen = a.setEnabled(Context::background().withTimeout(2s), "archive", profile_, moved, true);
  ASSERT_EQ(::kill(manager, SIGCONT), 0);
  ASSERT_FALSE(frozen);
  EXPECT_EQ(frozen.error().text(), "проверка задания systemd: превышено время ожидания");
  EXPECT_EQ(test::readTestFile(service), oldService);
  EXPECT_TRUE(active(timerName("archive")));

  ASSERT_EQ(::kill(manager, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !userSystemctl({"is-system-running"}).success(); }, 10s));
  auto gone = a.setEnabled(ctx_, "archive", profile_, moved, true);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().text().starts_with("проверка задания systemd: код завершения 0x")) << gone.error().text();
  auto loaded = a.enabled(ctx_, "archive", profile_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(), gone.error().text());
  EXPECT_EQ(test::readTestFile(service), oldService);
}

// systemctl as a job change sees it, with a step of the test after each
// call, to cut a change at an exact point.
class CutSystemctl final : public systemd::Runner {
 public:
  using After = std::function<void(const std::vector<std::string>&, const ProcessResult&)>;
  CutSystemctl(std::shared_ptr<const systemd::Runner> real, After after)
      : real_(std::move(real)), after_(std::move(after)) {}
  bool available() const override { return real_->available(); }
  const std::string& path() const override { return real_->path(); }
  Result<ProcessResult> run(const Context& ctx, const std::vector<std::string>& args) const override {
    auto r = real_->run(ctx, args);
    if (r) after_(args, *r);
    return r;
  }

 private:
  std::shared_ptr<const systemd::Runner> real_;
  After after_;
};

// A re-install of a loaded job cut between the unload and the load, by the
// manager dying or by it hanging past the limits: the earlier files and the
// timer's enable link are back at once, so the next manager starts the job
// from the earlier files; a manager that hangs and then goes on in the same
// session loads it again once it answers, from the process that made the
// change (also when that one ends soon after: the load it owes is made
// before it ends) or, when that one has ended meanwhile (the window
// closed), from the next one's start-up pass.
TEST_F(UnitSessionTest, ReinstallCutBetweenUnloadAndLoadComesBack) {
  struct Case {
    std::string name;
    int signal;
    bool goesOn = false;    // the same manager answers again
    bool reopened = false;  // after the process that made the change ended
    // The process that made the change ends this long after the manager
    // answers again, well before its next try.
    std::optional<std::chrono::seconds> closesAfter;
  };
  for (const Case& c : {Case{"killed", SIGKILL}, Case{"stopped", SIGSTOP}, Case{"stopped, goes on", SIGSTOP, true},
                        Case{"stopped, the window closes, goes on, opened again", SIGSTOP, true, true},
                        Case{"stopped, goes on, the window closes 3 s later", SIGSTOP, true, false, 3s}}) {
    SCOPED_TRACE(c.name);
    Agents a = agents();
    ASSERT_TRUE(a.setEnabledAt(ctx_, "backup", profile_, exe_, "04:00", true, false));
    const std::string timer = timerName("backup");
    const std::string oldService = test::readTestFile(unitFile(serviceName("backup")));
    const std::string oldTimer = test::readTestFile(unitFile(timer));
    ASSERT_TRUE(std::filesystem::is_symlink(enableLink(timer)));
    const auto oldLink = std::filesystem::read_symlink(enableLink(timer));
    const std::string moved = dir_.file("moved/MolvexArchive");
    makeWorker(moved);

    const int manager = test::sessionManagerPid();
    ASSERT_GT(manager, 0);
    std::atomic<bool> cut = false;
    auto systemctl = std::make_shared<CutSystemctl>(systemd::newRunner(systemd::findSystemctl()),
                                                    [&](const std::vector<std::string>& args, const ProcessResult& r) {
                                                      if (cut || args.empty() || args[0] != "disable" || !r.success())
                                                        return;
                                                      cut = true;
                                                      ::kill(manager, c.signal);
                                                      if (c.signal == SIGKILL) test::processEnded(manager);
                                                    });
    Options o = options(systemctl);
    o.recoveryTimeout = 1s;
    if (c.goesOn && !c.closesAfter) o.recoveryRetry = 200ms;
    auto changer = std::make_unique<Agents>(o);
    auto r =
        changer->setEnabledAt(Context::background().withTimeout(3s), "backup", profile_, moved, "05:00", true, false);
    // The window closes while the manager still hangs: its owed load ends
    // with it.
    if (c.reopened) changer.reset();
    if (c.signal == SIGSTOP) ::kill(manager, SIGCONT);
    ASSERT_TRUE(cut);
    ASSERT_FALSE(r);
    if (c.signal == SIGSTOP) {
      EXPECT_EQ(r.error().text(),
                "регистрация задания systemd: превышено время ожидания\n"
                "проверка задания systemd: превышено время ожидания");
    } else {
      EXPECT_TRUE(r.error().text().starts_with("регистрация задания systemd: код завершения 0x00000001: "))
          << r.error().text();
    }
    EXPECT_EQ(test::readTestFile(unitFile(serviceName("backup"))), oldService);
    EXPECT_EQ(test::readTestFile(unitFile(timer)), oldTimer);
    ASSERT_TRUE(std::filesystem::is_symlink(enableLink(timer)));
    EXPECT_EQ(std::filesystem::read_symlink(enableLink(timer)), oldLink);

    if (c.closesAfter) {
      std::this_thread::sleep_for(*c.closesAfter);
      EXPECT_FALSE(active(timer));  // the next try is still far off
      changer.reset();
      EXPECT_TRUE(active(timer));
    } else if (c.reopened) {
      // The next window's start-up pass: the job set to load with the
      // session is loaded, for the program as it is now.
      EXPECT_FALSE(active(timer));
      Rebound again = agents().rebindEnabledBackup(ctx_, "backup", profile_, exe_, "04:00");
      EXPECT_TRUE(again.loaded);
      EXPECT_FALSE(again.error) << again.error->text();
      EXPECT_TRUE(active(timer));
      EXPECT_TRUE(test::timerQuietSinceStart(timer));
    } else if (c.goesOn) {
      EXPECT_TRUE(eventually([&] { return active(timer); }, 30s));
      EXPECT_EQ(test::sessionManagerPid(), manager);
    } else {
      // The session ends and the next one starts.
      if (c.signal == SIGSTOP) {
        ASSERT_EQ(::kill(manager, SIGTERM), 0);
        ASSERT_TRUE(test::processEnded(manager));
      }
      ASSERT_GT(test::startSessionManager(), 0);
      EXPECT_TRUE(eventually([&] { return active(timer); }, 30s));
    }
    EXPECT_TRUE(*a.enabled(ctx_, "backup", profile_));
    EXPECT_NE(unitProperty(timer, "TimersCalendar").find("OnCalendar=*-*-* 04:00:00"), std::string::npos);
    EXPECT_NE(unitProperty(serviceName("backup"), "ExecStart").find("path=" + exe_ + " ;"), std::string::npos);
    ASSERT_TRUE(a.setEnabledAt(ctx_, "backup", profile_, exe_, "", false, false));
  }
}

// The manager answers but reads another unit folder than the program
// writes: the enable fails, the error says what systemctl said, and
// nothing of the job is left.
TEST_F(UnitSessionTest, FailedEnableCarriesTheManagersReason) {
  Options o = options();
  const std::string elsewhere = dir_.file("elsewhere");
  o.configHome = [elsewhere]() -> Result<std::string> { return elsewhere; };
  auto r = Agents(o).setEnabled(ctx_, "archive", profile_, exe_, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "включение задания systemd: код завершения 0x00000001: Failed to enable unit: Unit file " +
                timerName("archive") + " does not exist.");
  EXPECT_FALSE(std::filesystem::exists(elsewhere + "/systemd/user/" + timerName("archive")));
  EXPECT_FALSE(std::filesystem::exists(elsewhere + "/systemd/user/" + serviceName("archive")));
  EXPECT_FALSE(active(timerName("archive")));
}

}  // namespace
}  // namespace molvex::jobs
