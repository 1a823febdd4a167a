#include "base/process.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace molvex
