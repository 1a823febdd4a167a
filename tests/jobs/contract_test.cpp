// The job changes beside the failure table, against both schedulers
// (contract_fixture.h): file modes, the recovery that outlives its caller,
// argument errors, serialised changes; and the scheduler choice and the
// command lines of each scheduler.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "contract_fixture.h"

namespace molvex::jobs::contract {
namespace {

// An empty subclass gives these tests a suite name of their own for the instantiation below. Each
// TEST_P body runs once per Kind, with h_ built afresh by SetUp, so whatever differs between
// launchd and systemd has to be asked of h_.
class JobContract : public ContractFixture {};

// Nothing is preloaded, so the files whose modes are read here were written by setEnabled itself.
TEST_P(JobContract, NewDefinitionModes) {
  ASSERT_TRUE(agents().setEnabled(ctx_, "archive", profile_, exe_, true));
  const JobSpec s = spec("archive");
  for (const std::string& p : h_->paths(s)) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  struct stat st;
  // Both systemd units lie in one folder, so the parent of the first path serves for either
  // scheduler.
  ASSERT_EQ(::stat(std::filesystem::path(h_->paths(s)[0]).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second Agents object asks, so the answer cannot come from anything held in the first one.
  auto loaded = agents().enabled(ctx_, "archive", profile_);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(*loaded);
}

// The caller gives up during the new job's load; the earlier job must
// still be loaded again.
TEST_P(JobContract, RecoveryOutlivesCallerContext) {
  const JobSpec s = spec("archive");
  // The earlier definition names movedExe_ while the change below passes exe_, so finding this
  // text again at the end means it was put back, not merely rewritten.
  const auto earlier = h_->definition(s, movedExe_);
  h_->preload(s, earlier, true);
  // Only the new job's load may hang: reloading the earlier job uses the same verb and has to get
  // through.
  h_->manager().script({{h_->verb(Step::LoadLast), 1, test::ManagerRule::Hang}});
  Context caller = Context::background().withCancel();
  // Cancels only once the last load step shows up among the manager's calls; an earlier cancel
  // would end the change before there was anything to recover. The loop is bounded at 6000 waits
  // of 10 ms, about a minute.
  std::thread watcher([&] {
    for (int i = 0; i < 6000 && !caller.done(); ++i) {
      auto verbs = h_->manager().verbs();
      if (std::find(verbs.begin(), verbs.end(), h_->verb(Step::LoadLast)) != verbs.end()) {
        caller.cancel();
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  auto r = agents().setEnabled(caller, "archive", profile_, exe_, true);
  // If setEnabled returned without reaching the load, this ends the watcher's loop, so that join
  // does not wait out the full minute.
  caller.cancel();
  watcher.join();
  ASSERT_FALSE(r);
  // The caller sees the step that was cut short, not the recovery that followed. For launchd the
  // text is "регистрация задания launchd: операция отменена"; for systemd, whose two load words
  // are swapped, it begins with "включение задания systemd".
  EXPECT_EQ(r.error().text(), h_->word(Step::LoadLast) + ": операция отменена");
  // An unloaded job yields nullopt, which never equals a vector, so this checks both that the job
  // is loaded and what it was loaded from.
  EXPECT_EQ(h_->loadedFiles(s), earlier);
  EXPECT_EQ(h_->onDisk(s), earlier);
  // The outer optional is empty for launchd, which skips the check; for systemd it holds a value,
  // and that value must be true.
  if (auto link = h_->link(s)) {
    EXPECT_TRUE(*link);
  }
}

// A load cut off by the caller's limit that took effect all the same: a job
// that was not loaded is unloaded again, and nothing of it stays.
TEST_P(JobContract, LoadThatTookEffectAfterTheLimitIsUndone) {
  // No preload here: the state to return to is no files, nothing loaded and no link.
  const JobSpec s = spec("archive");
  h_->manager().script({{h_->verb(Step::LoadLast), 1, test::ManagerRule::ExitAfter, 5, std::string(kReason) + "\n"}});
  auto r = agents().setEnabled(ctx_, "archive", profile_, exe_, true);
  ASSERT_FALSE(r);
  // The tail differs by scheduler: reason() adds ": Failed: scripted failure" for systemd and
  // nothing for launchd. The newline scripted after the message must not reach the error text.
  EXPECT_EQ(r.error().text(), h_->word(Step::LoadLast) + ": " + ExitCode{5}.text() + h_->reason(kReason));
  EXPECT_EQ(h_->loadedFiles(s), std::nullopt);
  EXPECT_EQ(h_->onDisk(s), std::vector<std::string>(h_->paths(s).size(), "<none>"));
  if (auto link = h_->link(s)) {
    EXPECT_FALSE(*link);
  }
}

// The calls run while the table is being initialised, all on one Agents object; the loops
// afterwards only compare results. The last line then covers every call of the test at once: bad
// arguments are refused before the manager is asked anything.
TEST_P(JobContract, ArgumentErrors) {
  struct Case {
    std::string name;
    Result<Effect> result;
    std::string text;
  };
  Agents a = agents();
  // Some rows differ from a valid call in one detail: "03:00" is well formed but not accepted for
  // the archive job, "3:00" lacks its leading zero, the profile with a tab is absolute and still
  // refused, and the folder given as program exists but is no file.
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
  // The first element spells out the pair type, which the bare braces after it rely on. A rebind
  // has one message for a wrong module, an empty time and an out-of-range time such as "24:00",
  // and reports it in Rebound::error with loaded left false.
  for (auto [module, time] :
       {std::pair{"archive", "03:00"}, {"backup", ""}, {"backup", "24:00"}, {"nosuch", "03:00"}}) {
    Rebound r = a.rebindEnabledBackup(ctx_, module, profile_, exe_, time);
    EXPECT_FALSE(r.loaded);
    ASSERT_TRUE(r.error) << module << " " << time;
    EXPECT_EQ(r.error->text(), "некорректное расписание резервного копирования");
  }
  // The prefix alone, with nothing after the dash, is not a module name.
  auto e = a.enabled(ctx_, "backup-", profile_);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "неизвестный модуль фонового задания");
  EXPECT_TRUE(h_->manager().calls().empty());
}

TEST_P(JobContract, EndedContextChangesNothing) {
  Context cancelled = Context::background().withCancel();
  cancelled.cancel();
  auto r = agents().setEnabled(cancelled, "archive", profile_, exe_, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrCanceled));
  Rebound b = agents().rebindEnabledArchive(cancelled, profile_, exe_);
  // Rebound is a plain struct, so a cancelled rebind shows in its error field and not as a failed
  // Result.
  ASSERT_TRUE(b.error);
  EXPECT_TRUE(b.error->is(ErrCanceled));
  // Not even the check command may run once the context has ended.
  EXPECT_TRUE(h_->manager().calls().empty());
  for (const std::string& p : h_->paths(spec("archive"))) EXPECT_FALSE(std::filesystem::exists(p));
}

TEST_P(JobContract, RebindLoadedWithoutFile) {
  const JobSpec s = spec("archive");
  h_->preload(s, h_->definition(s, exe_), true);
  std::filesystem::remove(h_->paths(s)[0]);
  h_->manager().clearCalls();
  Rebound r = agents().rebindEnabledArchive(ctx_, profile_, exe_);
  // loaded and error are set together here: the manager confirmed the job, and reading its
  // definition failed afterwards.
  EXPECT_TRUE(r.loaded);
  ASSERT_TRUE(r.error);
  // Only the step's words are compared, since the rest of the message comes from the failed read.
  EXPECT_TRUE(r.error->text().starts_with(h_->word(Step::Read) + ": ")) << r.error->text();
  // The check is the sole command, so the running job is neither unloaded nor loaded again.
  EXPECT_EQ(h_->manager().verbs(), std::vector<std::string>{h_->checkOnly()});
}

// A file at the job's place too large to be a definition does not keep
// the job from being switched off.
TEST_P(JobContract, RemoveDespiteAnUnreadableFile) {
  const JobSpec s = spec("archive");
  // (1 << 20) + 1 is 1,048,577 bytes, one more than 1 MiB, and every path of the job gets such a
  // file.
  h_->preload(s, std::vector<std::string>(h_->paths(s).size(), std::string((1 << 20) + 1, 'x')), true);
  // Switching off takes an empty program path, as no new definition is written.
  auto r = agents().setEnabled(ctx_, "archive", profile_, "", false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(h_->onDisk(s), std::vector<std::string>(h_->paths(s).size(), "<none>"));
  EXPECT_EQ(h_->loadedFiles(s), std::nullopt);
  if (auto link = h_->link(s)) {
    EXPECT_FALSE(*link);
  }
}

// Changes of two jobs in one process never interleave their commands.
TEST_P(JobContract, ChangesAreSerialised) {
  // The hanging load keeps the first change busy until its 500 ms run out, which leaves time for
  // the second to try to cut in.
  h_->manager().script({{h_->verb(Step::LoadLast), 1, test::ManagerRule::Hang}});
  Agents a = agents();
  Result<Effect> first, second;
  Context slow = Context::background().withTimeout(500ms);
  std::thread t1([&] { first = a.setEnabled(slow, "archive", profile_, exe_, true); });
  // The second change starts while the first waits in its load.
  for (int i = 0; i < 400; ++i) {
    auto verbs = h_->manager().verbs();
    if (std::find(verbs.begin(), verbs.end(), h_->verb(Step::LoadLast)) != verbs.end()) break;
    std::this_thread::sleep_for(1ms);
  }
  std::thread t2([&] { second = a.setEnabledAt(ctx_, "backup", profile_, exe_, "02:00", true, false); });
  t1.join();
  t2.join();
  ASSERT_FALSE(first);
  // The second change has the fixture's 120 s context, so waiting for the first one and its
  // recovery must not make it fail.
  ASSERT_TRUE(second) << second.error().text();
  // Every call about the archive job comes before the first about the
  // backup job.
  const std::string archive = spec("archive").name, backup = spec("backup").name;
  // Once a call names the backup job, no later call may name the archive job. Calls that name
  // neither, such as daemon-reload, pass. Names are searched as substrings because they appear
  // inside targets, paths and unit names.
  bool backupSeen = false;
  for (const auto& call : h_->manager().calls()) {
    bool mentionsBackup = false, mentionsArchive = false;
    for (const auto& arg : call) {
      mentionsBackup |= arg.find(backup) != std::string::npos;
      mentionsArchive |= arg.find(archive) != std::string::npos;
    }
    if (mentionsBackup) backupSeen = true;
    EXPECT_FALSE(backupSeen && mentionsArchive) << call[0];
  }
  // Without this the loop would also pass if the backup job had issued no commands.
  EXPECT_TRUE(backupSeen);
}

TEST_P(JobContract, HomeFolderMissing) {
  for (auto home : {std::function<Result<std::string>()>([] { return Result<std::string>(""); }),
                    std::function<Result<std::string>()>([] { return Result<std::string>("relative"); }),
                    std::function<Result<std::string>()>([]() -> Result<std::string> { return fail("no passwd"); })}) {
    Options o = h_->options();
    o.homeDir = home;
    // The launchd harness leaves configHome unset, and it stays so; for systemd this is the folder
    // its units are placed under. An empty, a relative and a failed lookup must all end in the
    // same message, without the lookup's own "no passwd".
    if (o.configHome) o.configHome = home;
    auto r = Agents(o).setEnabled(ctx_, "archive", profile_, exe_, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "не удалось определить домашнюю папку пользователя");
  }
}

// kindName supplies the suffix, giving names such as
// Schedulers/JobContract.ArgumentErrors/systemd.
INSTANTIATE_TEST_SUITE_P(Schedulers, JobContract, ::testing::Values(Kind::Launchd, Kind::Systemd), kindName);

TEST(SchedulerChoice, HomeFromEnvironment) {
  test::TempDir dir;
  test::writeTestFile(dir.file("exe"), "");
  LaunchdHarness h(dir.path());
  const Context ctx = Context::background().withTimeout(60s);
  const char* saved = std::getenv("HOME");
  // Copied at once, because the pointer from getenv may not outlive the setenv below.
  std::string keep = saved ? saved : "";
  ::setenv("HOME", (dir.file("home") + "/").c_str(), 1);
  Options o = h.options();
  // With no homeDir function set, HOME is what decides the folder.
  o.homeDir = nullptr;
  auto r = Agents(o).setEnabled(ctx, "archive", dir.file("profile"), dir.file("exe"), true);
  ::unsetenv("HOME");
  auto without = Agents(o).setEnabled(ctx, "archive", dir.file("profile"), dir.file("exe"), true);
  // HOME belongs to the whole process, so it is put back before the assertions: a failing ASSERT
  // returns at once and would leave it changed for later tests. If it was unset at the start, the
  // unsetenv above already restored that.
  if (saved) ::setenv("HOME", keep.c_str(), 1);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(std::filesystem::exists(h.paths(jobSpec(kBase, "archive", dir.file("profile")).value())[0]));
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().text(), "не удалось определить домашнюю папку пользователя");
}

// Neither launchctl nor a systemd user manager: nothing runs and nothing is
// written.
TEST(SchedulerChoice, Unsupported) {
  test::TempDir dir;
  test::writeTestFile(dir.file("exe"), "");
  Options o;
  o.runner = launchctl::newRunner(dir.file("no-launchctl"));
  o.homeDir = [home = dir.file("home")]() -> Result<std::string> { return home; };
  Agents a(o);
  const Context ctx = Context::background().withTimeout(60s);
  EXPECT_FALSE(*a.supported(ctx));
  auto on = a.setEnabled(ctx, "archive", dir.file("profile"), dir.file("exe"), true);
  ASSERT_FALSE(on);
  EXPECT_TRUE(on.error().is(ErrUnsupported));
  EXPECT_EQ(on.error().text(), "фоновые задания доступны на Windows и macOS");
  // Switching a job off fails just as switching it on does, whereas the query and the rebinds
  // below report "not loaded" without an error.
  auto off = a.setEnabledAt(ctx, "backup", dir.file("profile"), dir.file("exe"), "", false, false);
  ASSERT_FALSE(off);
  EXPECT_TRUE(off.error().is(ErrUnsupported));
  auto loaded = a.enabled(ctx, "archive", dir.file("profile"));
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  for (Rebound r : {a.rebindEnabledArchive(ctx, dir.file("profile"), dir.file("exe")),
                    a.rebindEnabledBackup(ctx, "backup", dir.file("profile"), dir.file("exe"), "03:00")}) {
    EXPECT_FALSE(r.loaded);
    EXPECT_FALSE(r.error);
  }
  // The test never creates this folder itself, so its presence would reveal a write.
  EXPECT_FALSE(std::filesystem::exists(dir.file("home")));
}

// The command lines each scheduler gets: a new job, a replacement of a
// loaded one, and its removal.
TEST(SchedulerCommands, Launchd) {
  using Calls = std::vector<std::vector<std::string>>;
  test::TempDir dir;
  test::writeTestFile(dir.file("exe"), "");
  test::writeTestFile(dir.file("moved"), "");
  LaunchdHarness h(dir.path());
  Agents a(h.options());
  const Context ctx = Context::background().withTimeout(60s);
  const JobSpec s = jobSpec(kBase, "archive", dir.file("profile")).value();
  // bootstrap takes the user's domain and the plist path, while the other verbs take the domain
  // with the job's name appended.
  const std::string target = "gui/501/" + s.name, plist = h.paths(s)[0];
  ASSERT_TRUE(a.setEnabled(ctx, "archive", dir.file("profile"), dir.file("exe"), true));
  EXPECT_EQ(h.manager().calls(), (Calls{{"print", target}, {"enable", target}, {"bootstrap", "gui/501", plist}}));
  h.manager().clearCalls();
  // The other program path changes the definition, so the loaded job has to be booted out before
  // the new plist is bootstrapped.
  ASSERT_TRUE(a.setEnabled(ctx, "archive", dir.file("profile"), dir.file("moved"), true));
  EXPECT_EQ(h.manager().calls(),
            (Calls{{"print", target}, {"bootout", target}, {"enable", target}, {"bootstrap", "gui/501", plist}}));
  h.manager().clearCalls();
  ASSERT_TRUE(a.setEnabled(ctx, "archive", dir.file("profile"), "", false));
  EXPECT_EQ(h.manager().calls(), (Calls{{"print", target}, {"bootout", target}}));
}

TEST(SchedulerCommands, Systemd) {
  using Calls = std::vector<std::vector<std::string>>;
  test::TempDir dir;
  test::writeTestFile(dir.file("exe"), "");
  test::writeTestFile(dir.file("moved"), "");
  SystemdHarness h(dir.path());
  Agents a(h.options());
  const Context ctx = Context::background().withTimeout(60s);
  ASSERT_EQ(*a.scheduler(ctx), Scheduler::Systemd);
  EXPECT_TRUE(h.manager().calls().empty());  // chosen without asking the manager
  // Commands name the timer unit only; the service unit appears in none of them.
  const std::string timer = timerUnitName(jobSpec(kBase, "archive", dir.file("profile")).value());
  ASSERT_TRUE(a.setEnabled(ctx, "archive", dir.file("profile"), dir.file("exe"), true));
  EXPECT_EQ(h.manager().calls(), (Calls{{"is-active", timer}, {"daemon-reload"}, {"enable", "--now", timer}}));
  h.manager().clearCalls();
  ASSERT_TRUE(a.setEnabled(ctx, "archive", dir.file("profile"), dir.file("moved"), true));
  // --no-reload keeps disable from reloading the manager by itself, so the one explicit
  // daemon-reload follows and the timer is enabled from the new files.
  EXPECT_EQ(h.manager().calls(), (Calls{{"is-active", timer},
                                        {"disable", "--now", "--no-reload", timer},
                                        {"daemon-reload"},
                                        {"enable", "--now", timer}}));
  h.manager().clearCalls();
  ASSERT_TRUE(a.setEnabled(ctx, "archive", dir.file("profile"), "", false));
  // Here the reload comes last, so that the manager also forgets the removed units.
  EXPECT_EQ(h.manager().calls(),
            (Calls{{"is-active", timer}, {"disable", "--now", "--no-reload", timer}, {"daemon-reload"}}));
}

}  // namespace
}  // namespace molvex::jobs::contract
