#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <thread>
#include <string>

#include "support/tempdir.h"

namespace molvex {
namespace {

using namespace std::chrono_literals;

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
  auto r = runProcess(Context::background(), {"printf", "%s|", "a b", "$(id)", ";", "*"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out, "a b|$(id)|;|*|");
}

TEST(Process, ExitStatusStdinAndStderr) {
  ProcessOptions o;
  o.stdinData = std::string(300000, 'x');  // more than a pipe buffer
  auto r = runProcess(Context::background(), {"sh", "-c", "wc -c; echo oops >&2; exit 3"}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(r->out, "300000\n");
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_EQ(exitCodeError(*r).text(), "код завершения 0x00000003");
}

TEST(Process, OutputIsCapped) {
  ProcessOptions o;
  o.outputLimit = 1000;
  auto r = runProcess(Context::background(), {"head", "-c", "100000", "/dev/zero"}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_TRUE(r->outTruncated);
  EXPECT_TRUE(r->success());
}

TEST(Process, ContextEndKillsTheChild) {
  auto ctx = Context::background().withTimeout(100ms);
  auto start = std::chrono::steady_clock::now();
  auto r = runProcess(ctx, {"sleep", "30"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(Process, SignalDeathAndMissingProgram) {
  auto r = runProcess(Context::background(), {"sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->signal, 9);
  EXPECT_EQ(exitCodeError(*r).text(), "код завершения 0xFFFFFFFF");
  auto m = runProcess(Context::background(), {"/nonexistent/tool"});
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().text().find("не удалось запустить программу"), std::string::npos);
}

TEST(Process, ChildSeesOnlyStandardDescriptors) {
  auto r = runProcess(Context::background(), {"ls", "/proc/self/fd"});
  ASSERT_TRUE(r);
  // 0, 1, 2 and the descriptor ls opens for the listing itself.
  EXPECT_EQ(r->out, "0\n1\n2\n3\n");
}

TEST(Process, MergedOutputKeepsTheOrderAndOneLimit) {
  ProcessOptions o;
  o.mergeOutput = true;
  auto r = runProcess(Context::background(), {"sh", "-c", "echo a; echo b >&2; echo c; echo d >&2"}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "a\nb\nc\nd\n");
  EXPECT_EQ(r->err, "");
  o.outputLimit = 1000;
  auto big = runProcess(Context::background(), {"sh", "-c", "head -c 5000 /dev/zero >&2; echo done"}, o);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->out.size(), 1000u);
  EXPECT_TRUE(big->outTruncated);
  EXPECT_TRUE(big->success());
}

// The pid the child's background process wrote, once it is there.
pid_t waitForPid(const std::string& file) {
  for (int i = 0; i < 2000; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// Alive and not a zombie waiting for its reaper.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(Process, ADescendantHoldingTheOutputIsLeftAfterTheGrace) {
  test::TempDir dir;
  ProcessOptions o;
  o.mergeOutput = true;
  o.exitGrace = 2s;
  const std::string pidFile = dir.file("pid");
  auto start = std::chrono::steady_clock::now();
  auto r = runProcess(Context::background(), {"sh", "-c", "sleep 30 & echo $! > " + pidFile + "; echo started"}, o);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->success());
  EXPECT_TRUE(r->outputHeld);
  EXPECT_EQ(r->out, "started\n");
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 10s);
  pid_t grandchild = waitForPid(pidFile);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(running(grandchild));
  ::kill(grandchild, SIGKILL);
}

TEST(Process, ContextEndKillsTheWholeGroup) {
  test::TempDir dir;
  const std::string pidFile = dir.file("pid");
  for (bool childWaits : {true, false}) {
    SCOPED_TRACE(childWaits);
    // Ended once the background process is there, while the child still
    // runs or within the grace after it ended.
    auto ctx = Context::background().withCancel();
    std::thread canceller([&] {
      waitForPid(pidFile);
      ctx.cancel();
    });
    ProcessOptions o;
    o.exitGrace = 10s;
    std::string script = "sleep 30 & echo $! > " + pidFile + (childWaits ? "; wait" : "");
    auto r = runProcess(ctx, {"sh", "-c", script}, o);
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrCanceled));
    pid_t grandchild = waitForPid(pidFile);
    ASSERT_GT(grandchild, 0);
    for (int i = 0; i < 500 && running(grandchild); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(running(grandchild));
    std::remove(pidFile.c_str());
  }
}

}  // namespace
}  // namespace molvex
