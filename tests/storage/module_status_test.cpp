/*
 * Builds storage apps over one profile root per test and checks the status a module reports, the
 * switching of its background agent, and the worker run that does a single job and ends.
 * ArchiveEnv supplies the root, the keychain and a fake archive pull that counts its calls, so a
 * test can tell whether a run got as far as pulling. Several tests take one profile from
 * unconfigured to configured, so the order of makeApp, configure and the later calls matters. The
 * Russian sentences are compared whole, which makes their wording part of what is tested.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "archive_env.h"
#include "fakes/child_process.h"
#include "fakes/fake_launchctl.h"
#include "jobs/detail/job.h"
#include "storage/bindings.h"
#include "storage/messages.h"
#include "storage/worker.h"

namespace molvex::storage {
namespace {

class ModuleStatusTest : public ::testing::Test {
 protected:
  ArchiveEnv env;
  Context bg = Context::background();
};

TEST_F(ModuleStatusTest, ArchiveStatusByConfiguration) {
  // In the backup edition the archive status is still an ordinary answer with state "disabled",
  // while GetBackground for the same module is an error.
  auto backup = env.makeApp("backup");
  auto st = backup->GetStatus("archive");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, "disabled");
  EXPECT_EQ(st->message, "Модуль выключен на этом компьютере");
  EXPECT_EQ(errText(backup->GetBackground(bg, "archive")), "электронный архив доступен в программе Molvex Архив");

  // In its own edition an unconfigured archive is "idle", not "disabled". It stays idle until both
  // the address and the key are there, as the next step shows with an address alone.
  auto app = env.makeApp("archive");
  st = app->GetStatus("archive");
  EXPECT_EQ(st->state, "idle");
  EXPECT_EQ(st->message, "Укажите адрес и ключ подключения архива");

  Settings in = coreOf(*app).readProfile().value();
  in.ArchiveServer = "https://lab.example.com";
  ASSERT_TRUE(app->SaveSettings(in));
  EXPECT_EQ(app->GetStatus("archive")->state, "idle");  // server without key

  env.configure(*app);
  st = app->GetStatus("archive");
  EXPECT_EQ(st->state, "ready");
  EXPECT_EQ(st->message, "Локальный архив доступен");

  // "backup-" has the prefix but no profile id after it, so it is as unknown as the empty name.
  // SetBackground must check the name before it looks for agents, or it would give another
  // sentence here.
  for (auto* module : {"nosuch", "backup-", ""}) {
    EXPECT_EQ(errText(app->GetStatus(module)), "неизвестный модуль") << module;
    EXPECT_EQ(errText(app->GetBackground(bg, module)), "неизвестный модуль") << module;
    EXPECT_EQ(errText(app->SetBackground(bg, module, false)), "неизвестный модуль") << module;
  }
}

TEST_F(ModuleStatusTest, ArchiveFolderProblemShowsAsError) {
  auto app = env.makeApp("archive");
  env.configure(*app);
  // The server's scope folder exists as a file.
  auto store = coreOf(*app).folders.archiveFor(coreOf(*app).readSettings().value()).value();
  // ExportBoundary is made a real folder first, so the one obstacle is Root itself, which becomes
  // a plain file.
  std::filesystem::create_directories(store.ExportBoundary);
  test::writeTestFile(store.Root, "x");
  // A bad folder is a state of the module, so the call succeeds and the problem travels in the
  // message.
  auto st = app->GetStatus("archive");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, "error");
  EXPECT_EQ(st->message, "папка архива сервера должна быть обычным каталогом");
}

// No agents are set up here, unlike in AgentSwitchTest. The refusals show the order of the checks:
// switching on asks for the settings first and for agents second, switching off goes straight to
// the agents.
TEST_F(ModuleStatusTest, BackgroundWithoutAgents) {
  auto app = env.makeApp("archive");
  auto b = app->GetBackground(bg, "archive");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (BackgroundStatus{false, false}));
  EXPECT_EQ(json::compact(toJSON(*b)), R"({"supported":false,"enabled":false})");
  EXPECT_EQ(errText(app->SetBackground(bg, "archive", true)),
            "сначала включите модуль и сохраните настройки подключения");
  // Off needs no settings; here agents do not exist at all.
  EXPECT_EQ(errText(app->SetBackground(bg, "archive", false)),
            "фоновые задания недоступны: в этой системе Linux не работает пользовательский менеджер служб systemd");
  env.configure(*app);
  EXPECT_EQ(errText(app->SetBackground(bg, "archive", true)),
            "фоновые задания недоступны: в этой системе Linux не работает пользовательский менеджер служб systemd");
}

class AgentSwitchTest : public ModuleStatusTest {
 protected:
  // Runs before the test body, so each app a test makes finds the fake agents in place.
  void SetUp() override { env.useFakeAgents(fake, home); }
  std::string label() { return jobs::jobSpec(std::string(jobs::kBaseIdentifier), "archive", env.root).value().name; }
  // Members are built in this order, and both home and fake read dir.path(), so dir has to stay
  // above them.
  test::TempDir dir;
  std::string home = dir.path() + "/home";
  test::FakeLaunchctl fake{dir.path()};
};

TEST_F(AgentSwitchTest, SwitchOnAndOff) {
  auto app = env.makeApp("archive");
  env.configure(*app);
  auto on = app->SetBackground(bg, "archive", true);
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_EQ(*on, (BackgroundStatus{true, true}));
  EXPECT_TRUE(fake.loaded(label()));
  // With the agent loaded no wake is left for the in-process scheduler. Switching off below must
  // leave one.
  EXPECT_FALSE(ArchiveEnv::drainWake(*app));

  auto off = app->SetBackground(bg, "archive", false);
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_EQ(*off, (BackgroundStatus{true, false}));
  EXPECT_FALSE(fake.loaded(label()));
  EXPECT_TRUE(ArchiveEnv::drainWake(*app));  // the scheduler takes over at once
}

// Another process holds the job's lock, as a running job would. The switch has to refuse with
// errJobRunning before it makes a single launchctl call.
TEST_F(AgentSwitchTest, SwitchRefusedWhileARunHoldsTheJobLock) {
  auto app = env.makeApp("archive");
  env.configure(*app);
  // flock creates the lock file itself but not the folder it lies in.
  std::filesystem::create_directories(env.root + "/jobs");
  test::ChildProcess holder(
      {"/usr/bin/flock", env.root + "/jobs/archive.lock", "/bin/sh", "-c", "echo locked; exec sleep 60"});
  // The shell prints this line once flock has the lock, so waiting for it keeps SetBackground from
  // getting there first. The exec'd sleep then keeps the lock held.
  ASSERT_EQ(holder.readLine(), "locked");
  auto on = app->SetBackground(bg, "archive", true);
  ASSERT_FALSE(on);
  EXPECT_TRUE(on.error().is(errJobRunning));
  EXPECT_TRUE(fake.calls().empty());
}

// The accepted form is exactly three arguments: a module, --profile and an absolute path. Each
// refused row breaks one part of it, and all get the same sentence.
TEST(WorkerArgsTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
  } cases[] = {
      {{"archive", "--profile", "/p//x/"}, true},
      {{"backup-lab", "--profile", "/p"}, true},
      {{"archive"}, false},
      {{"archive", "--profile", "rel/dir"}, false},
      {{"archive", "--profile", ""}, false},
      {{"archive", "--profile", "/p", "extra"}, false},
      {{"archive", "--profiles", "/p"}, false},
  };
  for (const auto& c : cases) {
    auto cmd = parseWorkerArgs(c.args);
    EXPECT_EQ(cmd.has_value(), c.ok) << c.args.size();
    if (!c.ok) {
      EXPECT_EQ(errText(cmd), "укажите модуль и абсолютный каталог профиля");
    }
  }
  // The path is normalized, so "/p//x/" becomes "/p/x". The edition comes from the module name:
  // "backup-lab" runs as "backup".
  auto a = parseWorkerArgs({"archive", "--profile", "/p//x/"}).value();
  EXPECT_EQ(a.profile, "/p/x");
  EXPECT_EQ(a.edition, "archive");
  EXPECT_EQ(parseWorkerArgs({"backup-lab", "--profile", "/p"})->edition, "backup");
}

TEST_F(ModuleStatusTest, WorkerCommand) {
  EXPECT_EQ(errText(runWorkerCommand(bg, {"archive"})), "укажите модуль и абсолютный каталог профиля");
  // This command line is well formed, so it passes the parser and fails on the module name.
  EXPECT_EQ(errText(runWorkerCommand(bg, {"nosuch", "--profile", env.root})), "неизвестный модуль");
  // An unconfigured profile: nothing to do, the job files untouched.
  EXPECT_TRUE(runWorkerCommand(bg, {"archive", "--profile", env.root + "/"}, {.keychain = env.keychain}));
  EXPECT_FALSE(fs::exists(env.root + "/jobs"));
  // The app that saves the settings is gone after this statement, so the worker has to find them
  // in the profile and the key in the shared keychain.
  env.configure(*env.makeApp("archive"));
  EXPECT_TRUE(runWorkerCommand(bg, {"archive", "--profile", env.root},
                               {.keychain = env.keychain, .archiveRun = env.pull.fn()}));
  EXPECT_EQ(env.pull.calls(), 1);
  EXPECT_EQ(env.record().status.state, "success");
}

TEST_F(ModuleStatusTest, WorkerRuns) {
  auto app = env.makeApp("archive");
  // Unconfigured: nothing to do, no job files.
  EXPECT_TRUE(runWorker(bg, *app, "archive"));
  EXPECT_FALSE(fs::exists(env.root + "/jobs"));
  EXPECT_EQ(env.pull.calls(), 0);
  EXPECT_EQ(errText(runWorker(bg, *app, "nosuch")), "неизвестный модуль");

  env.configure(*app);
  EXPECT_TRUE(runWorker(bg, *app, "archive"));
  EXPECT_EQ(env.pull.calls(), 1);
  // A failed pull has to come out of the worker with its own text.
  env.pull.answer.error = Error("сервер архива недоступен");
  EXPECT_EQ(errText(runWorker(bg, *app, "archive")), "сервер архива недоступен");

  // A removed backup profile counts as success.
  auto backup = env.makeApp("backup");
  EXPECT_TRUE(runWorker(bg, *backup, "backup-gone"));
}

TEST_F(ModuleStatusTest, WorkerWhileAnotherProcessRunsTheArchive) {
  auto app = env.makeApp("archive");
  env.configure(*app);
  env.pull.answer = {};
  ASSERT_TRUE(runWorker(bg, *app, "archive"));
  std::string before = test::readTestFile(env.recordPath());

  test::ChildProcess holder(
      {"/usr/bin/flock", env.root + "/jobs/archive.lock", "/bin/sh", "-c", "echo locked; exec sleep 60"});
  ASSERT_EQ(holder.readLine(), "locked");
  // A second app over the same root plays the other process, so the lock file is what holds it
  // back, not state kept in the first app.
  auto worker = newAppWithCollaborators(env.root, Collaborators{.keychain = env.keychain, .archiveRun = env.pull.fn()});
  withEdition(*worker, "archive");
  // A held lock is no failure for a worker: it answers success, leaves the record byte for byte
  // and does not pull, so the count stays at 1.
  EXPECT_TRUE(runWorker(bg, *worker, "archive"));
  EXPECT_EQ(test::readTestFile(env.recordPath()), before);
  EXPECT_EQ(env.pull.calls(), 1);
}

TEST_F(ModuleStatusTest, BoundNames) {
  auto app = env.makeApp("archive");
  BindingTable table;
  registerStorage(table, *app);
  CallContext call{bg};
  const std::string p = kBindingPrefix;
  auto st = table.dispatch(p + "GetStatus", json::Array{"archive"}, call);
  ASSERT_TRUE(st);
  EXPECT_EQ(json::compact(*st), R"({"state":"idle","message":"Укажите адрес и ключ подключения архива"})");
  auto b = table.dispatch(p + "GetBackground", json::Array{"archive"}, call);
  EXPECT_EQ(json::compact(*b), R"({"supported":false,"enabled":false})");
  // A string where a boolean belongs is refused, not read as true.
  EXPECT_FALSE(table.dispatch(p + "SetBackground", json::Array{"archive", "yes"}, call));
  for (auto* name : {"SyncArchive", "ListArchive", "ListArchiveEvents", "ExportArchive", "ExportArchiveToDirectory",
                     "ConfirmArchiveIssue", "SetBackground"})
    EXPECT_TRUE(table.contains(p + name)) << name;
  // Dispatched for real: the refusal about missing settings shows that the name reaches the sync.
  auto sync = table.dispatch(p + "SyncArchive", json::Array{}, call);
  EXPECT_EQ(errText(sync), "укажите адрес и ключ подключения архива");
}

}  // namespace
}  // namespace molvex::storage
