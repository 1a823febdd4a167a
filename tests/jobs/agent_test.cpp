// The launchctl command sequences of install, removal and rebinding, run
// against the fake launchctl, which records every argument list and keeps
// the loaded state per label.
#include "jobs/detail/agent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "fakes/fake_launchctl.h"
#include "jobs/jobs.h"
#include "support/tempdir.h"

namespace molvex::jobs {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::vector<std::string>>;

// Present in a definition unless it is calendar-only. Tests look for it, or cut it out to build
// the text they expect.
constexpr const char* kRunAtLoad = "<key>RunAtLoad</key><true/>";

// Gives each test its own folder with a fake launchctl and two executables. exe_ is the one being
// installed; a definition made from movedExe_ differs from it by path and so plays the part of an
// older install. Expected call lists are built with target() and plist(), which must agree with
// the uid and base identifier set in options().
class AgentTest : public ::testing::Test {
 protected:
  // Installing refuses an executable that is missing or is a folder, so both files have to exist.
  // home_ is left uncreated: some tests check that a refused operation does not make it.
  void SetUp() override {
    std::filesystem::create_directories(dir_.file("app"));
    test::writeTestFile(exe_, "#!/bin/sh\n");
    test::writeTestFile(movedExe_, "#!/bin/sh\n");
  }

  Options options(std::chrono::milliseconds recovery = 10s) const {
    Options o;
    o.runner = fake_.runner();
    o.homeDir = [home = home_]() -> Result<std::string> { return home; };
    // This number reappears as "gui/501" in target() and in the expected bootstrap calls; change
    // them together.
    o.uid = 501;
    o.baseIdentifier = "org.example.storage";
    o.recoveryTimeout = recovery;
    return o;
  }
  // A new object at each call, so nothing held in one Agents carries over to the next call of the
  // same test.
  Agents agents(std::chrono::milliseconds recovery = 10s) const { return Agents(options(recovery)); }

  JobSpec spec(const std::string& module, const std::string& at = "", bool calendarOnly = false) const {
    JobSpec s = jobSpec("org.example.storage", module, profile_).value();
    s.at = at;
    s.calendarOnly = calendarOnly;
    return s;
  }
  // The label comes from the base identifier, module and profile; the time plays no part, so an
  // agent keeps its label when its schedule changes.
  std::string label(const std::string& module) const { return spec(module).name; }
  std::string plist(const std::string& module) const {
    return home_ + "/Library/LaunchAgents/" + label(module) + ".plist";
  }
  std::string target(const std::string& module) const { return "gui/501/" + label(module); }
  std::string definition(const std::string& module, const std::string& exe, const std::string& at = "",
                         bool calendarOnly = false) const {
    // The expected text comes from launchDefinition itself. These tests therefore check which
    // definition is put in place, not how it is worded.
    return launchDefinition(spec(module, at, calendarOnly), exe, "org.example.storage");
  }
  // An agent loaded from a file, as an earlier install would leave it.
  void preload(const std::string& module, const std::string& content) const {
    std::filesystem::create_directories(home_ + "/Library/LaunchAgents");
    test::writeTestFile(plist(module), content);
    // Sets the fake's state directly instead of through launchctl, so calls() still starts empty
    // for the operation being tested.
    fake_.setLoaded(label(module), content);
  }

  // Longer than the 60 s sleeps scripted below, so a deadline error in those tests comes from the
  // shorter limit under test and not from this one.
  Context ctx_ = Context::background().withTimeout(120s);
  test::TempDir dir_;
  // Must stay after dir_: members are initialised in order of declaration, and the fake takes its
  // folder from dir_. The paths below need dir_ as well.
  test::FakeLaunchctl fake_{dir_.path()};
  std::string home_ = dir_.file("home");
  std::string profile_ = dir_.file("profile");
  std::string exe_ = dir_.file("app/MolvexArchive");
  std::string movedExe_ = dir_.file("app/MolvexArchive-moved");
};

TEST_F(AgentTest, InstallNewAgent) {
  ASSERT_TRUE(agents().setEnabled(ctx_, "archive", profile_, exe_, true));
  // Nothing is loaded, so there is no bootout. The enable goes first because launchd does not
  // bootstrap a service that is marked disabled.
  EXPECT_EQ(
      fake_.calls(),
      (Calls{{"print", target("archive")}, {"enable", target("archive")}, {"bootstrap", "gui/501", plist("archive")}}));
  const std::string content = test::readTestFile(plist("archive"));
  EXPECT_EQ(content, definition("archive", exe_));
  EXPECT_EQ(fake_.loadedDefinition(label("archive")), content);

  struct stat st;
  ASSERT_EQ(::stat(plist("archive").c_str(), &st), 0);
  // The folder did not exist before, so both modes are the ones the install chose: access for the
  // user alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home_ + "/Library/LaunchAgents").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No temporary file is left beside it.
  size_t files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(home_ + "/Library/LaunchAgents")) ++files;
  EXPECT_EQ(files, 1u);

  auto loaded = agents().enabled(ctx_, "archive", profile_);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(*loaded);
}

TEST_F(AgentTest, InstallBackupAgentAtTime) {
  // The last two arguments are the wanted state and calendar-only. With calendar-only the job
  // waits for 21:05 and does not also run when it is loaded.
  ASSERT_TRUE(agents().setEnabledAt(ctx_, "backup-office", profile_, exe_, "21:05", true, true));
  EXPECT_EQ(test::readTestFile(plist("backup-office")), definition("backup-office", exe_, "21:05", true));
  EXPECT_EQ(test::readTestFile(plist("backup-office")).find(kRunAtLoad), std::string::npos);
  EXPECT_TRUE(fake_.loaded(label("backup-office")));
}

TEST_F(AgentTest, InstallUnchangedRunsOnlyPrint) {
  preload("archive", definition("archive", exe_));
  ASSERT_TRUE(agents().setEnabled(ctx_, "archive", profile_, exe_, true));
  // The loaded agent already matches, so one print settles it. A needless bootout would stop a job
  // that may be running.
  EXPECT_EQ(fake_.calls(), (Calls{{"print", target("archive")}}));
}

TEST_F(AgentTest, InstallReplacesLoadedOlderDefinition) {
  preload("archive", definition("archive", movedExe_));
  ASSERT_TRUE(agents().setEnabled(ctx_, "archive", profile_, exe_, true));
  // Replacing a loaded agent takes a second print and a bootout, the same pair a removal runs, and
  // then the enable and bootstrap of a new install.
  EXPECT_EQ(fake_.calls(), (Calls{{"print", target("archive")},
                                  {"print", target("archive")},
                                  {"bootout", target("archive")},
                                  {"enable", target("archive")},
                                  {"bootstrap", "gui/501", plist("archive")}}));
  EXPECT_EQ(fake_.loadedDefinition(label("archive")), definition("archive", exe_));
}

TEST_F(AgentTest, FailedBootstrapOfNewAgentLeavesNoFile) {
  // A rule names the verb, which call of it is meant, and what happens: here the first bootstrap
  // exits with 5. A "*" stands for every call of the verb.
  fake_.script("bootstrap 1 exit 5\n");
  auto r = agents().setEnabled(ctx_, "archive", profile_, exe_, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "регистрация задания launchd: код завершения 0x00000005");
  EXPECT_EQ(
      fake_.calls(),
      (Calls{{"print", target("archive")}, {"enable", target("archive")}, {"bootstrap", "gui/501", plist("archive")}}));
  // bootstrap reads the definition from its path, so the file was already written when the command
  // failed and has to be taken away again.
  EXPECT_FALSE(std::filesystem::exists(plist("archive")));
  EXPECT_FALSE(fake_.loaded(label("archive")));
}

TEST_F(AgentTest, FailedBootstrapRestoresUnloadedFile) {
  // Deliberately no valid definition: the earlier file must come back byte for byte, not be
  // generated anew.
  const std::string old = "left over from an earlier version\n";
  std::filesystem::create_directories(home_ + "/Library/LaunchAgents");
  test::writeTestFile(plist("archive"), old);
  fake_.script("bootstrap * exit 5\n");
  auto r = agents().setEnabled(ctx_, "archive", profile_, exe_, true);
  ASSERT_FALSE(r);
  // Not loaded before: no recovery bootstrap.
  EXPECT_EQ(fake_.verbs(), (std::vector<std::string>{"print", "enable", "bootstrap"}));
  EXPECT_EQ(test::readTestFile(plist("archive")), old);
  EXPECT_FALSE(fake_.loaded(label("archive")));
}

TEST_F(AgentTest, FailedBootstrapReloadsPreviousAgent) {
  // The old and new definitions differ in both path and time, so a mix of the two would not pass
  // the comparisons at the end.
  const std::string old = definition("backup", movedExe_, "03:00");
  preload("backup", old);
  fake_.script("bootstrap 1 exit 5\n");
  auto r = agents().setEnabledAt(ctx_, "backup", profile_, exe_, "04:30", true, false);
  ASSERT_FALSE(r);
  // The second bootstrap succeeds, yet the operation still fails with the first error: the old
  // agent is back, but the requested one was not installed.
  EXPECT_EQ(r.error().text(), "регистрация задания launchd: код завершения 0x00000005");
  EXPECT_EQ(fake_.calls(), (Calls{{"print", target("backup")},
                                  {"print", target("backup")},
                                  {"bootout", target("backup")},
                                  {"enable", target("backup")},
                                  {"bootstrap", "gui/501", plist("backup")},
                                  {"enable", target("backup")},
                                  {"bootstrap", "gui/501", plist("backup")}}));
  EXPECT_EQ(test::readTestFile(plist("backup")), old);
  EXPECT_EQ(fake_.loadedDefinition(label("backup")), old);
}

TEST_F(AgentTest, FailedCalendarOnlyBootstrapRestoresWithoutRunAtLoad) {
  const std::string old = definition("backup", movedExe_, "03:00");
  // Makes sure there is something to cut out below; erase() throws when find() returned npos.
  ASSERT_NE(old.find(kRunAtLoad), std::string::npos);
  preload("backup", old);
  fake_.script("bootstrap 1 exit 5\n");
  ASSERT_FALSE(agents().setEnabledAt(ctx_, "backup", profile_, exe_, "03:00", true, true));
  // launchd starts a run-at-load job as soon as it is bootstrapped. When the failed request was
  // calendar-only, the old agent is therefore restored without that key, both in the file and in
  // launchd, so that recovery itself starts no backup.
  std::string expected = old;
  expected.erase(expected.find(kRunAtLoad), std::string_view(kRunAtLoad).size());
  EXPECT_EQ(test::readTestFile(plist("backup")), expected);
  EXPECT_EQ(fake_.loadedDefinition(label("backup")), expected);
}

TEST_F(AgentTest, FailedRecoveryIsJoined) {
  preload("archive", definition("archive", movedExe_));
  fake_.script("bootstrap 1 exit 5\nbootstrap 2 exit 37\n");
  auto r = agents().setEnabled(ctx_, "archive", profile_, exe_, true);
  ASSERT_FALSE(r);
  // Both errors are reported, the install's first and the recovery's on the next line. Codes are
  // printed as eight hexadecimal digits, so exit code 37 appears as 0x00000025 (2 * 16 + 5).
  EXPECT_EQ(r.error().text(),
            "регистрация задания launchd: код завершения 0x00000005\n"
            "регистрация задания launchd: код завершения 0x00000025");
  // The old file is put back even though loading it failed.
  EXPECT_EQ(test::readTestFile(plist("archive")), definition("archive", movedExe_));
}

TEST_F(AgentTest, RecoveryHasItsOwnLimit) {
  preload("archive", definition("archive", movedExe_));
  // The recovery's enable hangs; only its own bound ends it.
  fake_.script("bootstrap 1 exit 5\nenable 2 sleep 60\n");
  // The first enable belongs to the install and the second to the recovery. The 300 ms passed here
  // limits the recovery alone; ctx_ still has most of its 120 s left.
  auto r = agents(300ms).setEnabled(ctx_, "archive", profile_, exe_, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "регистрация задания launchd: код завершения 0x00000005\n"
            "включение задания launchd: превышено время ожидания");
  // The deadline error is the second of the two joined ones, and is() must still find it.
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded));
  EXPECT_FALSE(fake_.loaded(label("archive")));
}

TEST_F(AgentTest, RecoveryOutlivesCallerContext) {
  preload("archive", definition("archive", movedExe_));
  // The caller gives up during the new agent's bootstrap; the old agent
  // must still be loaded again.
  fake_.script("bootstrap 1 sleep 60\n");
  Context caller = Context::background().withCancel();
  std::thread watcher([&] {
    // Cancelling before the bootstrap would stop the install too early to need this recovery, so
    // the watcher waits until the fake has recorded one. It looks up to 6000 times at 10 ms
    // intervals, about a minute.
    for (int i = 0; i < 6000 && !caller.done(); ++i) {
      auto verbs = fake_.verbs();
      if (std::find(verbs.begin(), verbs.end(), "bootstrap") != verbs.end()) {
        caller.cancel();
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  auto r = agents().setEnabled(caller, "archive", profile_, exe_, true);
  // Lets the watcher leave its loop if it never saw a bootstrap; otherwise join() could wait out
  // the whole minute.
  caller.cancel();
  watcher.join();
  ASSERT_FALSE(r);
  // Only the cancellation is reported, since the recovery went through and has no error to join.
  EXPECT_EQ(r.error().text(), "регистрация задания launchd: операция отменена");
  EXPECT_EQ(fake_.verbs(),
            (std::vector<std::string>{"print", "print", "bootout", "enable", "bootstrap", "enable", "bootstrap"}));
  EXPECT_EQ(fake_.loadedDefinition(label("archive")), definition("archive", movedExe_));
  EXPECT_EQ(test::readTestFile(plist("archive")), definition("archive", movedExe_));
}

TEST_F(AgentTest, FailedBootoutDuringInstallRestoresFile) {
  const std::string old = definition("archive", movedExe_);
  preload("archive", old);
  fake_.script("bootout 1 exit 5\n");
  auto r = agents().setEnabled(ctx_, "archive", profile_, exe_, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "отключение задания launchd: код завершения 0x00000005");
  // After a failed bootout one more print asks whether the agent went away regardless. It is still
  // loaded, so the install stops there, without enable or bootstrap.
  EXPECT_EQ(fake_.calls(), (Calls{{"print", target("archive")},
                                  {"print", target("archive")},
                                  {"bootout", target("archive")},
                                  {"print", target("archive")}}));
  EXPECT_EQ(test::readTestFile(plist("archive")), old);
  EXPECT_TRUE(fake_.loaded(label("archive")));
}

TEST_F(AgentTest, RemoveLoadedAgent) {
  preload("archive", definition("archive", exe_));
  ASSERT_TRUE(agents().setEnabled(ctx_, "archive", profile_, "", false));
  EXPECT_EQ(fake_.calls(), (Calls{{"print", target("archive")}, {"bootout", target("archive")}}));
  EXPECT_FALSE(std::filesystem::exists(plist("archive")));
  EXPECT_FALSE(fake_.loaded(label("archive")));
}

TEST_F(AgentTest, RemoveWhenBootoutFailsButUnloads) {
  preload("archive", definition("archive", exe_));
  // Unlike "exit 5", "unload-exit 5" drops the agent and still returns 5. The print that follows
  // finds it gone, and the removal counts as done.
  fake_.script("bootout 1 unload-exit 5\n");
  ASSERT_TRUE(agents().setEnabled(ctx_, "archive", profile_, "", false));
  EXPECT_EQ(fake_.calls(),
            (Calls{{"print", target("archive")}, {"bootout", target("archive")}, {"print", target("archive")}}));
  EXPECT_FALSE(std::filesystem::exists(plist("archive")));
}

TEST_F(AgentTest, RemoveWhenBootoutFailsAndStaysLoaded) {
  preload("archive", definition("archive", exe_));
  // Here the agent stays loaded, so the error is passed on and the file is kept: a loaded agent
  // without its file could not be compared or restored later.
  fake_.script("bootout * exit 5\n");
  auto r = agents().setEnabled(ctx_, "archive", profile_, "", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "отключение задания launchd: код завершения 0x00000005");
  EXPECT_TRUE(std::filesystem::exists(plist("archive")));
}

TEST_F(AgentTest, RemoveUnloadedDeletesLeftOverFile) {
  std::filesystem::create_directories(home_ + "/Library/LaunchAgents");
  test::writeTestFile(plist("backup"), "old");
  // Disabling never looks at the executable.
  ASSERT_TRUE(agents().setEnabledAt(ctx_, "backup", profile_, dir_.file("gone"), "", false, false));
  // There is nothing to boot out, but the file must still go, because launchd loads what it finds
  // in this folder at the next login.
  EXPECT_EQ(fake_.calls(), (Calls{{"print", target("backup")}}));
  EXPECT_FALSE(std::filesystem::exists(plist("backup")));
  // Nothing there at all is fine too.
  ASSERT_TRUE(agents().setEnabled(ctx_, "backup", profile_, dir_.path(), false));
}

TEST_F(AgentTest, PrintStatuses) {
  struct Case {
    std::string rule;
    bool ok;
    std::string text;
  };
  // Other failures of print must not pass for "not loaded". A process ended by a signal has no
  // exit code and is shown as 0xFFFFFFFF, which is -1 in 32 bits.
  const Case cases[] = {
      {"", true, ""},
      {"print * exit 5", false, "проверка задания launchd: код завершения 0x00000005"},
      {"print * exit 1", false, "проверка задания launchd: код завершения 0x00000001"},
      {"print * signal 9", false, "проверка задания launchd: код завершения 0xFFFFFFFF"},
  };
  for (const auto& c : cases) {
    fake_.script(c.rule);
    auto r = agents().enabled(ctx_, "archive", profile_);
    ASSERT_EQ(bool(r), c.ok) << c.rule;
    if (c.ok)
      EXPECT_FALSE(*r);  // 113 from the fake: not loaded, no error
    else
      EXPECT_EQ(r.error().text(), c.text) << c.rule;
  }
}

TEST_F(AgentTest, CheckPastCallerLimit) {
  fake_.script("print * sleep 60\n");
  // The limit of the caller's own context has to end the command, which would otherwise sleep for
  // 60 s.
  auto r = agents().enabled(Context::background().withTimeout(300ms), "archive", profile_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "проверка задания launchd: превышено время ожидания");
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded));
}

TEST_F(AgentTest, RebindNotLoadedChangesNothing) {
  std::filesystem::create_directories(home_ + "/Library/LaunchAgents");
  test::writeTestFile(plist("backup"), "stale");
  Rebound r = agents().rebindEnabledBackup(ctx_, "backup", profile_, exe_, "03:00");
  // Not loaded and no error together mean there was nothing to rebind. The stale file stays,
  // whereas a removal would delete it.
  EXPECT_FALSE(r.loaded);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(fake_.calls(), (Calls{{"print", target("backup")}}));
  EXPECT_EQ(test::readTestFile(plist("backup")), "stale");
}

TEST_F(AgentTest, RebindMatchingEitherForm) {
  // A backup agent may have been installed with or without run at load. Rebinding accepts either
  // form as current and rewrites neither.
  for (bool calendarOnly : {false, true}) {
    preload("backup-x", definition("backup-x", exe_, "05:00", calendarOnly));
    // Both passes share one fake; without this the second would also see the first one's print.
    fake_.clearCalls();
    Rebound r = agents().rebindEnabledBackup(ctx_, "backup-x", profile_, exe_, "05:00");
    EXPECT_TRUE(r.loaded);
    EXPECT_FALSE(r.error) << r.error->text();
    EXPECT_EQ(fake_.calls(), (Calls{{"print", target("backup-x")}})) << calendarOnly;
  }
}

TEST_F(AgentTest, RebindMovedExecutable) {
  preload("backup-x", definition("backup-x", movedExe_, "05:00"));
  Rebound r = agents().rebindEnabledBackup(ctx_, "backup-x", profile_, exe_, "05:00");
  EXPECT_TRUE(r.loaded);
  EXPECT_FALSE(r.error) << r.error->text();
  // Rebinding asks once whether the agent is loaded, and then the ordinary replacement follows
  // with its two prints, so there are three in all.
  EXPECT_EQ(fake_.calls(), (Calls{{"print", target("backup-x")},
                                  {"print", target("backup-x")},
                                  {"print", target("backup-x")},
                                  {"bootout", target("backup-x")},
                                  {"enable", target("backup-x")},
                                  {"bootstrap", "gui/501", plist("backup-x")}}));
  const std::string now = test::readTestFile(plist("backup-x"));
  // The old definition had run at load, but rebinding installs the calendar-only form, so a moved
  // application does not set off a backup.
  EXPECT_EQ(now, definition("backup-x", exe_, "05:00", true));
  EXPECT_EQ(fake_.loadedDefinition(label("backup-x")), now);
}

TEST_F(AgentTest, RebindChangedTime) {
  preload("backup-x", definition("backup-x", exe_, "05:00"));
  Rebound r = agents().rebindEnabledBackup(ctx_, "backup-x", profile_, exe_, "06:15");
  EXPECT_TRUE(r.loaded);
  EXPECT_FALSE(r.error);
  // The executable is the same as before; a different time alone is enough for a new install.
  EXPECT_EQ(test::readTestFile(plist("backup-x")), definition("backup-x", exe_, "06:15", true));
}

TEST_F(AgentTest, RebindFailedInstallStillLoaded) {
  preload("archive", definition("archive", movedExe_));
  fake_.script("bootstrap 1 exit 5\n");
  Rebound r = agents().rebindEnabledArchive(ctx_, profile_, exe_);
  // loaded and error can both be set: the new definition failed to load, but the recovery brought
  // the old agent back.
  EXPECT_TRUE(r.loaded);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "регистрация задания launchd: код завершения 0x00000005");
  // The restored archive agent lost its run at load (calendar-only rewrite).
  std::string expected = definition("archive", movedExe_);
  expected.erase(expected.find(kRunAtLoad), std::string_view(kRunAtLoad).size());
  EXPECT_EQ(fake_.loadedDefinition(label("archive")), expected);
}

TEST_F(AgentTest, RebindLoadedWithoutFile) {
  // Loaded with no definition file beside it. There is nothing to compare, so rebinding reports
  // the read error and leaves the agent running without a bootout.
  fake_.setLoaded(label("archive"));
  Rebound r = agents().rebindEnabledArchive(ctx_, profile_, exe_);
  EXPECT_TRUE(r.loaded);
  ASSERT_TRUE(r.error);
  // Only the start is compared, because the rest of the message gives the cause of the failed
  // read.
  EXPECT_TRUE(r.error->text().starts_with("чтение определения задания launchd: ")) << r.error->text();
  EXPECT_EQ(fake_.calls(), (Calls{{"print", target("archive")}}));
}

TEST_F(AgentTest, RebindCheckFails) {
  fake_.script("print * exit 5\n");
  Rebound r = agents().rebindEnabledArchive(ctx_, profile_, exe_);
  // Here false means that the state could not be found out, so a caller has to look at error
  // before relying on loaded.
  EXPECT_FALSE(r.loaded);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "проверка задания launchd: код завершения 0x00000005");
}

TEST_F(AgentTest, ArgumentErrors) {
  struct Case {
    std::string name;
    Result<void> result;
    std::string text;
  };
  Agents a = agents();
  // The calls run while this table is being built, and the check at the end of the test shows that
  // none of them reached launchctl. An archive job takes no time, not even a well-formed one;
  // "3:00" lacks its leading zero; a tab in an otherwise absolute profile path is refused like a
  // relative path.
  const Case cases[] = {
      {"archive time", a.setEnabledAt(ctx_, "archive", profile_, exe_, "03:00", true, false),
       "укажите время резервного копирования в формате ЧЧ:ММ"},
      {"bad time", a.setEnabledAt(ctx_, "backup", profile_, exe_, "3:00", true, false),
       "укажите время резервного копирования в формате ЧЧ:ММ"},
      {"module", a.setEnabledAt(ctx_, "backup-default", profile_, exe_, "", true, false),
       "неизвестный модуль фонового задания"},
      {"profile", a.setEnabled(ctx_, "archive", "rel/profile", exe_, true),
       "каталог профиля: требуется абсолютный путь"},
      {"profile tab", a.setEnabled(ctx_, "archive", profile_ + "\tx", exe_, true),
       "каталог профиля: требуется абсолютный путь"},
      {"exe folder", a.setEnabled(ctx_, "archive", profile_, dir_.path(), true),
       "исполняемый файл приложения недоступен"},
      {"exe missing", a.setEnabled(ctx_, "archive", profile_, dir_.file("gone"), true),
       "исполняемый файл приложения недоступен"},
      {"exe relative", a.setEnabled(ctx_, "archive", profile_, "MolvexArchive", true),
       "путь к приложению: требуется абсолютный путь"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().text(), c.text) << c.name;
  }
  // Rebinding has one message for a wrong module and a wrong time alike. "24:00" has the right
  // form but lies past 23:59, and an empty time is refused as well.
  for (auto [module, time] :
       {std::pair{"archive", "03:00"}, {"backup", ""}, {"backup", "24:00"}, {"nosuch", "03:00"}}) {
    Rebound r = a.rebindEnabledBackup(ctx_, module, profile_, exe_, time);
    EXPECT_FALSE(r.loaded);
    ASSERT_TRUE(r.error) << module << " " << time;
    EXPECT_EQ(r.error->text(), "некорректное расписание резервного копирования");
  }
  // The prefix with nothing after it names no module.
  auto e = a.enabled(ctx_, "backup-", profile_);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "неизвестный модуль фонового задания");
  EXPECT_EQ(fake_.calls(), Calls{});
}

TEST_F(AgentTest, EndedContextChangesNothing) {
  // The context has ended before the first step, so both operations must stop before running a
  // command or creating a folder.
  Context cancelled = Context::background().withCancel();
  cancelled.cancel();
  auto r = agents().setEnabled(cancelled, "archive", profile_, exe_, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrCanceled));
  Rebound b = agents().rebindEnabledArchive(cancelled, profile_, exe_);
  ASSERT_TRUE(b.error);
  EXPECT_TRUE(b.error->is(ErrCanceled));
  EXPECT_EQ(fake_.calls(), Calls{});
  EXPECT_FALSE(std::filesystem::exists(home_ + "/Library"));
}

TEST_F(AgentTest, HomeFolderMissing) {
  // An empty path, a relative path and a failed lookup all end in the same message; the text "no
  // passwd" does not reach the caller.
  for (auto home : {std::function<Result<std::string>()>([] { return Result<std::string>(""); }),
                    std::function<Result<std::string>()>([] { return Result<std::string>("relative"); }),
                    std::function<Result<std::string>()>([]() -> Result<std::string> { return fail("no passwd"); })}) {
    Options o = options();
    o.homeDir = home;
    auto r = Agents(o).setEnabled(ctx_, "archive", profile_, exe_, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "не удалось определить домашнюю папку пользователя");
  }
}

TEST_F(AgentTest, HomeFromEnvironment) {
  const char* saved = std::getenv("HOME");
  // Copied because the pointer from getenv may no longer be valid once HOME is changed.
  std::string keep = saved ? saved : "";
  ::setenv("HOME", (home_ + "/").c_str(), 1);
  Options o = options();
  // Without a homeDir function the folder is taken from HOME. The slash added above must not
  // change the resulting plist path.
  o.homeDir = nullptr;
  auto r = Agents(o).setEnabled(ctx_, "archive", profile_, exe_, true);
  ::unsetenv("HOME");
  auto without = Agents(o).setEnabled(ctx_, "archive", profile_, exe_, true);
  // HOME is put back before the first ASSERT, which leaves the test at once when it fails.
  if (saved) ::setenv("HOME", keep.c_str(), 1);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(std::filesystem::exists(plist("archive")));
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().text(), "не удалось определить домашнюю папку пользователя");
}

// Changes of two agents in one process never interleave their commands.
TEST_F(AgentTest, ChangesAreSerialised) {
  // Holds whichever agent comes first in its bootstrap for half a second, long enough for the
  // other thread's commands to slip in between if nothing kept them apart.
  fake_.script("bootstrap 1 sleep 0.5\n");
  Agents a = agents();
  Result<void> first, second;
  std::thread t1([&] { first = a.setEnabled(ctx_, "archive", profile_, exe_, true); });
  std::thread t2([&] { second = a.setEnabledAt(ctx_, "backup", profile_, exe_, "02:00", true, false); });
  t1.join();
  t2.join();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  Calls calls = fake_.calls();
  // Each new agent takes print, enable and bootstrap, so two of them make six calls.
  ASSERT_EQ(calls.size(), 6u);
  // Three calls of one agent, then three of the other.
  for (size_t block : {0u, 3u}) {
    // The print's target ends in the label: from "gui/501/x" the part after the last slash is "x",
    // which gives the plist path the bootstrap of the same block must name.
    const std::string& t = calls[block][1];
    EXPECT_EQ(calls[block + 1][1], t);
    EXPECT_EQ(calls[block + 2][2], home_ + "/Library/LaunchAgents/" + t.substr(t.rfind('/') + 1) + ".plist");
  }
  EXPECT_NE(calls[0][1], calls[3][1]);
}

// Where the launchctl command is missing nothing runs and nothing is written.
TEST_F(AgentTest, Unsupported) {
  Options o = options();
  o.runner = launchctl::newRunner(dir_.file("no-launchctl"));
  Agents a(o);
  EXPECT_FALSE(a.supported());
  // Changes fail as unsupported, removal included. The queries and rebinds below answer "not
  // loaded" without an error instead, so callers can make them on any platform.
  auto on = a.setEnabled(ctx_, "archive", profile_, exe_, true);
  ASSERT_FALSE(on);
  EXPECT_TRUE(on.error().is(ErrUnsupported));
  EXPECT_EQ(on.error().text(), "фоновые задания доступны на Windows и macOS");
  auto off = a.setEnabledAt(ctx_, "backup", profile_, exe_, "", false, false);
  ASSERT_FALSE(off);
  EXPECT_TRUE(off.error().is(ErrUnsupported));
  auto loaded = a.enabled(ctx_, "archive", profile_);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  Rebound r = a.rebindEnabledArchive(ctx_, profile_, exe_);
  EXPECT_FALSE(r.loaded);
  EXPECT_FALSE(r.error);
  r = a.rebindEnabledBackup(ctx_, "backup", profile_, exe_, "03:00");
  EXPECT_FALSE(r.loaded);
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(std::filesystem::exists(home_));
  EXPECT_EQ(fake_.calls(), Calls{});
}

}  // namespace
}  // namespace molvex::jobs
