#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backup/messages.h"
#include "backup/pack_install.h"
#include "backup/run.h"
#include "base/error.h"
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
  // The killed run's pack ZIP is young, so it stays.
  auto names = fs::posix().list(copy()).value();
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with(kTempPrefix); }),
            1);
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

TEST_F(RunDriverTest, AStageThatSIGKILLLeftGoesWithTheNextCompletedRunOnly) {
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

  // A run that fails keeps it: it may hold the only copies of old files.
  server_->setup(Object{{"tree", smallFiles(3)}, {"faults", Array{Object{{"action", "getFiles"}, {"status", 503}}}}});
  RunOutcome failed = RunWithOptions(Context::background(), server_->server(), "code-1", copy(), {});
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(stageFolders(copy()), left);

  server_->setup(Object{{"tree", smallFiles(3)}});
  RunOutcome done = RunWithOptions(Context::background(), server_->server(), "code-1", copy(), {});
  ASSERT_FALSE(done.error) << done.error->text();
  EXPECT_EQ(done.result.files, 3);
  EXPECT_EQ(stageFolders(copy()), std::vector<std::string>{});
}

}  // namespace
}  // namespace molvex::backup
