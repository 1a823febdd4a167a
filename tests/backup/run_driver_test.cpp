#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backup/messages.h"
#include "backup/pack_install.h"
#include "backup/run.h"
#include "backup/zip_answer.h"
#include "base/error.h"
#include "platform/fs/stage.h"
#include "fakes/child_process.h"
#include "fakes/test_peers.h"
#include "rendix_server.h"
#include "support/tempdir.h"
#include "molvex_test_exes.h"

namespace molvex::backup {
namespace {

using json::Array;
using json::Object;
using json::Value;

using test::number;

// Runs in a process of its own, stopped by signals from the test.
class RunDriverTest : public test::RendixSuite {
 protected:
  molvex::test::ChildProcess start() {
    molvex::test::ChildProcess p({MOLVEX_BACKUP_RUN_DRIVER, server_->server(), "code-1", copy()});
    EXPECT_EQ(p.readLine(), "READY");
    return p;
  }
  std::string copy() const { return dir_.file("copy"); }
  int calls(const std::string& action) {
    const Object st = server_->state();
    const Value* n = st.find("calls")->find(action);
    return n ? static_cast<int>(number(n)) : 0;
  }
  bool waitFor(const std::string& action, int n) {
    for (int i = 0; i < 2000 && calls(action) < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return calls(action) >= n;
  }
  std::vector<std::string> finishes() {
    std::vector<std::string> out;
    const Object st = server_->state();
    for (const Value& v : st.find("finishes")->asArray()) out.push_back(v.asString());
    return out;
  }

  molvex::test::TempDir dir_;
};

Array smallFiles(int n) {
  Array tree;
  for (int i = 0; i < n; ++i) {
    tree.push_back(Object{{"path", "f/" + std::to_string(i) + ".txt"}, {"content", "file " + std::to_string(i)}});
  }
  return tree;
}

TEST_F(RunDriverTest, SIGTERMWhileTheServerStallsEndsTheRunAndTellsTheServer) {
  server_->setup(Object{{"tree", smallFiles(3)}, {"faults", Array{Object{{"action", "getFiles"}, {"delay", 60}}}}});
  auto driver = start();
  ASSERT_TRUE(waitFor("getFiles", 1));
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(driver.pid(), SIGTERM), 0);
  auto line = json::parse(driver.readLine(30000));
  ASSERT_TRUE(line.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(10));
  EXPECT_EQ(line->find("error")->asString(), msg::fill("пакет %d из %d", {"1", "1"}) + ": " + ErrCanceled.text());
  EXPECT_EQ(finishes(), std::vector<std::string>{"failed"});
  EXPECT_EQ(calls("ack"), 0);
}

TEST_F(RunDriverTest, AfterSIGKILLInTheSecondPackTheNextRunCopiesOnlyWhatIsMissing) {
  // 500 files make the first pack, the other two the second.
  server_->setup(Object{{"tree", smallFiles(502)},
                        {"faults", Array{Object{{"action", "getFiles"}, {"nth", 2}, {"stallAt", 64}, {"stall", 60}}}}});
  {
    auto driver = start();
    ASSERT_TRUE(waitFor("getFiles", 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(::kill(driver.pid(), SIGKILL), 0);
  }
  EXPECT_EQ(calls("ack"), 1);
  server_->setup(Object{{"tree", smallFiles(502)}});
  RunOutcome next = RunWithOptions(Context::background(), server_->server(), "code-1", copy(), {});
  ASSERT_FALSE(next.error) << next.error->text();
  EXPECT_EQ(next.result.files, 502);
  EXPECT_EQ(next.result.downloaded, 2);
  // The killed run's pack ZIP went before the first pack, young as it was.
  auto names = fs::posix().list(copy()).value();
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with(kTempPrefix); }),
            0);
  EXPECT_EQ(server_->state().find("errors")->asArray().size(), 0u);
}

// The stage and probe folders of the copy folder.
std::vector<std::string> stageFolders(const std::string& folder) {
  std::vector<std::string> out;
  const std::vector<std::string> names = fs::posix().list(folder).value();
  for (const std::string& n : names) {
    auto st = fs::posix().lstat(folder + "/" + n);
    if (n.starts_with(kTempPrefix) && !n.ends_with(".zip") && st && st->type == fs::FileType::Folder) out.push_back(n);
  }
  return out;
}

// What a run killed while installing leaves (its stage and pack ZIP) goes
// with the next run, whatever its age, once the server's list has passed
// the path rules and before the first pack: a run refused at the list
// leaves it, and one that then fails at its pack has taken it already.
TEST_F(RunDriverTest, WhatSIGKILLLeftGoesWithTheNextRunBeforeItsFirstPack) {
  server_->setup(Object{{"tree", smallFiles(3)}});
  {
    molvex::test::ChildProcess driver({MOLVEX_BACKUP_RUN_DRIVER, server_->server(), "code-1", copy()},
                                      {"MOLVEX_BACKUP_KILL_WHILE_INSTALLING=1"});
    ASSERT_EQ(driver.readLine(), "READY");
    EXPECT_EQ(driver.readLine(30000), "");  // killed before any result
  }
  const std::vector<std::string> left = stageFolders(copy());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_FALSE(fs::posix().list(copy() + "/" + left[0]).value().empty());  // the staged file is in it
  auto own = [&] {
    auto names = fs::posix().list(copy()).value();
    return std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with(kTempPrefix); });
  };
  const auto leftovers = own();

  Array refused = smallFiles(3);
  refused.push_back(Object{{"path", "CON.txt"}, {"content", "x"}});
  server_->setup(Object{{"tree", refused}});
  ASSERT_TRUE(RunWithOptions(Context::background(), server_->server(), "code-1", copy(), {}).error);
  EXPECT_EQ(stageFolders(copy()), left);
  EXPECT_EQ(own(), leftovers);

  server_->setup(Object{{"tree", smallFiles(3)}, {"faults", Array{Object{{"action", "getFiles"}, {"status", 503}}}}});
  RunOutcome failed = RunWithOptions(Context::background(), server_->server(), "code-1", copy(), {});
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(own(), 0);

  server_->setup(Object{{"tree", smallFiles(3)}});
  RunOutcome done = RunWithOptions(Context::background(), server_->server(), "code-1", copy(), {});
  ASSERT_FALSE(done.error) << done.error->text();
  EXPECT_EQ(done.result.files, 3);
  EXPECT_EQ(own(), 0);
}

// Every entry below a folder with its content ("name/" for a folder).
std::vector<std::string> listing(const std::string& folder, const std::string& prefix = "") {
  std::vector<std::string> out;
  auto names = fs::posix().list(folder);
  if (!names) return out;
  std::sort(names->begin(), names->end());
  for (const std::string& n : *names) {
    const std::string path = folder + "/" + n;
    auto st = fs::posix().lstat(path);
    if (st && st->type == fs::FileType::Folder) {
      out.push_back(prefix + n + "/");
      for (std::string& below : listing(path, prefix + n + "/")) out.push_back(std::move(below));
    } else {
      out.push_back(prefix + n + "=" + molvex::test::readTestFile(path));
    }
  }
  return out;
}

Array tree(int changed, int added) {
  Array out;
  for (int i = 0; i < changed; ++i) {
    out.push_back(Object{
        {"path", "f/" + std::to_string(i) + ".txt"}, {"content", "new " + std::to_string(i)}, {"mtime", 1700000100}});
  }
  for (int i = changed; i < changed + added; ++i) {
    out.push_back(Object{{"path", "f/" + std::to_string(i) + ".txt"}, {"content", "new " + std::to_string(i)}});
  }
  return out;
}

// A run killed while it removes a stage or probe folder, which it renamed
// aside first: the next run that completes takes what is left, whatever
// its age.
TEST_F(RunDriverTest, AFolderKilledInItsRemovalGoesWithTheNextRun) {
  struct Case {
    const char* name;
    Array tree;
  };
  Array dotted = smallFiles(2);
  dotted.push_back(Object{{"path", "f/name."}, {"content", "dotted"}});
  for (const Case& c : {Case{"the stage", smallFiles(3)}, Case{"the probe", dotted}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(copy());
    server_->setup(Object{{"tree", c.tree}});
    {
      molvex::test::ChildProcess driver({MOLVEX_BACKUP_RUN_DRIVER, server_->server(), "code-1", copy()},
                                        {"MOLVEX_BACKUP_KILL_AT=unlink:1:/" + std::string(fs::kRemovingPrefix)});
      ASSERT_EQ(driver.readLine(), "READY");
      EXPECT_EQ(driver.readLine(30000), "");  // killed
    }
    auto names = fs::posix().list(copy()).value();
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& n) { return n.starts_with(fs::kRemovingPrefix); }),
              1);
    RunOutcome next = RunWithOptions(Context::background(), server_->server(), "code-1", copy(), {});
    ASSERT_FALSE(next.error) << next.error->text();
    // The killed run's pack ZIP goes too, young as it is.
    names = fs::posix().list(copy()).value();
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with(".molvex-"); }),
              0);
  }
}

// Two installations (two storage folders) whose profiles copy one server
// into one copy folder. While run B, in a process of its own, is held in
// the middle of its commit, run A fails at once and sends nothing. Then B
// goes on, is stopped, or meets a target that changed meanwhile; after the
// next run of A the copy is the server's, as it was after every run that
// succeeded.
TEST_F(RunDriverTest, OneCopyFolderTakesOneRunAtATimeAcrossProcesses) {
  struct Case {
    const char* name;
    int signal;         // sent to B while it is held
    bool changeTarget;  // a file B has yet to install is written meanwhile
  };
  const std::vector<Case> cases = {
      {"goes on", 0, false}, {"SIGTERM", SIGTERM, false}, {"SIGHUP", SIGHUP, false}, {"a changed target", 0, true}};
  // The server's files change and ten are added.
  const Array changed = tree(10, 10);
  std::vector<std::string> want = {"f/"};
  for (int i = 0; i < 20; ++i) want.push_back("f/" + std::to_string(i) + ".txt=new " + std::to_string(i));
  std::sort(want.begin() + 1, want.end());
  const std::string release = dir_.file("release");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(copy());
    ::unlink(release.c_str());
    server_->setup(Object{{"tree", smallFiles(10)}});
    ASSERT_FALSE(RunWithOptions(Context::background(), server_->server(), "code-1", copy(), {}).error);
    server_->setup(Object{{"tree", changed}});
    molvex::test::ChildProcess b({MOLVEX_BACKUP_RUN_DRIVER, server_->server(), "code-1", copy()},
                                 {"MOLVEX_BACKUP_HOLD_AT=rename:5:" + copy() + "/f/:" + release});
    ASSERT_EQ(b.readLine(), "READY");
    ASSERT_EQ(b.readLine(30000), "HELD");
    ASSERT_EQ(stageFolders(copy()).size(), 1u);

    const size_t sent = server_->log().size();
    RunOutcome a = RunWithOptions(Context::background(), server_->server(), "code-1", copy(), {});
    EXPECT_EQ(a.error ? a.error->text() : "", "копирование в этот каталог уже запущено");
    EXPECT_EQ(server_->log().size(), sent);

    if (c.signal != 0) {
      ASSERT_EQ(::kill(b.pid(), c.signal), 0);
    }
    if (c.changeTarget) molvex::test::writeTestFile(copy() + "/f/19.txt", "another");
    molvex::test::writeTestFile(release, "");
    auto line = json::parse(b.readLine(30000));
    ASSERT_TRUE(line.has_value());
    const bool succeeded = line->find("error")->isNull();
    EXPECT_EQ(succeeded, c.signal == 0 && !c.changeTarget) << json::compact(*line);
    if (succeeded) {
      EXPECT_EQ(listing(copy()), want);
    }
    b.stop();

    a = RunWithOptions(Context::background(), server_->server(), "code-1", copy(), {});
    ASSERT_FALSE(a.error) << a.error->text();
    EXPECT_EQ(a.result.files, 20);
    EXPECT_EQ(listing(copy()), want);
  }
  EXPECT_EQ(server_->state().find("errors")->asArray().size(), 0u);
}

// The scratch files in the system temporary folder, with and without files
// that have no name: a run killed as one is made or unlinked leaves nothing
// there once the next run is over.
TEST_F(RunDriverTest, ScratchFilesOfAKilledRunAreGoneAfterTheNextRun) {
  server_->setup(Object{{"tree", smallFiles(3)}});
  struct Case {
    std::string kill;
    bool unnamed;
  };
  std::vector<Case> cases;
  for (const char* name : {"list", "paths", "matching", "changes"}) {
    const std::string match = std::string("molvex-backup-") + name + "-";
    cases.push_back({"open:1:" + match, false});
    cases.push_back({"unlink:1:" + match, false});
  }
  for (int n = 1; n <= 4; ++n) cases.push_back({"open:" + std::to_string(n) + ":" + dir_.file("tmp"), true});
  ASSERT_TRUE(fs::posix().makeFolder(dir_.file("tmp"), 0700));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kill + (c.unnamed ? ", unnamed files" : ""));
    std::vector<std::string> env = {"TMPDIR=" + dir_.file("tmp"), "MOLVEX_BACKUP_KILL_AT=" + c.kill};
    if (!c.unnamed) env.push_back("MOLVEX_BACKUP_NO_UNNAMED=1");
    {
      molvex::test::ChildProcess driver({MOLVEX_BACKUP_RUN_DRIVER, server_->server(), "code-1", copy()}, env);
      ASSERT_EQ(driver.readLine(), "READY");
      EXPECT_EQ(driver.readLine(30000), "");  // killed
    }
    const std::vector<std::string> left = fs::posix().list(dir_.file("tmp")).value();
    if (c.unnamed || c.kill.starts_with("open")) {
      EXPECT_EQ(left, std::vector<std::string>{});
    }
    // The next run, without unnamed files either.
    molvex::test::ChildProcess next({MOLVEX_BACKUP_RUN_DRIVER, server_->server(), "code-1", copy()},
                                    {"TMPDIR=" + dir_.file("tmp"), "MOLVEX_BACKUP_NO_UNNAMED=1"});
    ASSERT_EQ(next.readLine(), "READY");
    auto line = json::parse(next.readLine(30000));
    ASSERT_TRUE(line.has_value());
    EXPECT_TRUE(line->find("error")->isNull()) << json::compact(*line);
    EXPECT_EQ(fs::posix().list(dir_.file("tmp")).value(), std::vector<std::string>{});
  }
}

// A named scratch file whose writer still holds it is no leftover.
TEST(PlanFileSweep, LeavesAHeldNameAlone) {
  molvex::test::TempDir tmp;
  const std::string held = tmp.file("molvex-backup-paths-abcdefghijkl");
  const std::string free = tmp.file("molvex-backup-list-abcdefghijk2");
  const std::string other = tmp.file("molvex-backup-list-ABCDEFGHIJKL");
  for (const std::string& p : {held, free, other}) molvex::test::writeTestFile(p, "");
  molvex::test::ChildProcess holder({"/usr/bin/flock", held, "sh", "-c", "echo held; sleep 30"});
  ASSERT_EQ(holder.readLine(), "held");
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  removeLeftoverPlanFiles();
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  std::vector<std::string> names = fs::posix().list(tmp.path()).value();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"molvex-backup-list-ABCDEFGHIJKL", "molvex-backup-paths-abcdefghijkl"}));
}

}  // namespace
}  // namespace molvex::backup
