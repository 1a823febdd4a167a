/*
 * Tests how launchctl is started and how its result becomes either output or an error. Most tests
 * start a scripted FakeLaunchctl from a temporary folder, so runCommand deals with real processes
 * whose exit, signal or delay the test picks. commandOutcome is also called directly with a
 * prepared ProcessResult to check the error text. Messages are compared literally, so rewording
 * one breaks these tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "fakes/fake_launchctl.h"
#include "jobs/detail/command.h"
#include "jobs/jobs.h"
#include "platform/launchctl/launchctl.h"
#include "support/tempdir.h"

namespace molvex::jobs {
namespace {

using namespace std::chrono_literals;

TEST(LaunchctlRunner, AvailableOnlyForExecutableFile) {
  test::TempDir dir;
  test::FakeLaunchctl fake(dir.path());
  EXPECT_TRUE(launchctl::newRunner(fake.path())->available());

  test::writeTestFile(dir.file("plain"), "#!/bin/sh\n");
  ::chmod(dir.file("plain").c_str(), 0600);
  std::filesystem::create_symlink(fake.path(), dir.file("link"));
  EXPECT_FALSE(launchctl::newRunner(dir.file("plain"))->available());
  // A folder normally has execute bits too, so checking the mode alone would wrongly accept it.
  EXPECT_FALSE(launchctl::newRunner(dir.path())->available());
  EXPECT_FALSE(launchctl::newRunner(dir.file("missing"))->available());
  EXPECT_FALSE(launchctl::newRunner("launchctl")->available());
  EXPECT_TRUE(launchctl::newRunner(dir.file("link"))->available());
}

TEST(LaunchctlRunner, DefaultPath) {
  EXPECT_EQ(launchctl::newRunner()->path(), "/bin/launchctl");
  // Neither launchctl nor a user manager of the session here: background
  // jobs are not supported.
  const Context ctx = Context::background().withTimeout(std::chrono::seconds(30));
  auto reached = systemd::userManagerReachable(ctx);
  // The last check runs only where launchctl is absent and the manager query gave a definite no.
  // reached is tested before it is dereferenced, because a failed query holds no answer.
  if (!std::filesystem::exists("/bin/launchctl") && reached && !*reached) {
    EXPECT_FALSE(*Agents(defaultOptions()).supported(ctx));
  }
}

class RunCommandTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of declaration: fake_ needs the path of dir_, and runner_
  // comes from fake_. Destruction runs in reverse, so the folder outlives both.
  test::TempDir dir_;
  test::FakeLaunchctl fake_{dir_.path()};
  std::shared_ptr<const launchctl::Runner> runner_ = fake_.runner();
  Context ctx_ = Context::background().withTimeout(60s);
};

TEST_F(RunCommandTest, OutputOnSuccess) {
  fake_.setLoaded("l");
  auto out = runCommand(ctx_, *runner_, {"print", "gui/501/l"});
  ASSERT_TRUE(out) << out.error().error.text();
  EXPECT_NE(out->find("state = waiting"), std::string::npos);
  // Exactly one call with unchanged arguments: a retry or an added option would fail here.
  EXPECT_EQ(fake_.calls(), (std::vector<std::vector<std::string>>{{"print", "gui/501/l"}}));
}

TEST_F(RunCommandTest, ExitStatus) {
  struct Case {
    std::string rule;
    uint32_t status;
    std::string text;
  };
  // The status is printed as eight hex digits, so 113 becomes 0x00000071. A process ended by a
  // signal has no exit code and gets 0xFFFFFFFF whichever signal it was.
  const Case cases[] = {
      {"print * exit 113", 113, "код завершения 0x00000071"},
      {"print * exit 1", 1, "код завершения 0x00000001"},
      {"print * exit 255", 255, "код завершения 0x000000FF"},
      {"print * signal 9", 0xFFFFFFFFu, "код завершения 0xFFFFFFFF"},
      {"print * signal 15", 0xFFFFFFFFu, "код завершения 0xFFFFFFFF"},
  };
  for (const auto& c : cases) {
    fake_.script(c.rule);
    auto out = runCommand(ctx_, *runner_, {"print", "gui/501/l"});
    ASSERT_FALSE(out) << c.rule;
    // exit is filled in because the process ran and ended. It stays empty when the context ends
    // first or the program cannot start, which lets a caller tell these cases apart.
    ASSERT_TRUE(out.error().exit.has_value()) << c.rule;
    EXPECT_EQ(out.error().exit->status, c.status) << c.rule;
    EXPECT_EQ(out.error().error.text(), c.text) << c.rule;
  }
}

TEST(CommandOutcome, ReasonIsTheFirstLineOfTheErrorOutput) {
  struct Case {
    std::string err;
    std::string reason;  // empty: the exit status alone
  };
  // The reason is the first line with visible text, trimmed and without control bytes or invalid
  // UTF-8. It is cut at 300 bytes but never inside a character: the two-byte я after 299 letters
  // would end at 301 and is dropped, while after 298 it ends at 300 and stays. One literal is
  // split because \x01b would read as a single hex escape.
  const Case cases[] = {
      {"", ""},
      {"  \n", ""},
      {"\n\r\nFailed to enable unit: x\nsecond line", "Failed to enable unit: x"},
      {"a\x01"
       "b\x7f"
       "c\xff d  \r\n",
       "abc d"},
      {std::string(300, 'a') + "b", std::string(300, 'a')},
      {std::string(299, 'a') + "я", std::string(299, 'a')},
      {std::string(298, 'a') + "я!", std::string(298, 'a') + "я"},
  };
  const std::string status = "код завершения 0x00000001";
  for (const auto& c : cases) {
    ProcessResult ran{.exitCode = 1, .err = c.err};
    auto out = commandOutcome(Context::background(), ran, true);
    ASSERT_FALSE(out) << c.err;
    EXPECT_EQ(out.error().error.text(), c.reason.empty() ? status : status + ": " + c.reason) << c.err;
    // Without the third argument the same result gives the status alone, even when there is error
    // output.
    auto plain = commandOutcome(Context::background(), ran);
    ASSERT_FALSE(plain) << c.err;
    EXPECT_EQ(plain.error().error.text(), status) << c.err;
  }
}

TEST_F(RunCommandTest, ContextEndWins) {
  fake_.script("print * sleep 30");
  auto start = std::chrono::steady_clock::now();
  auto out = runCommand(Context::background().withTimeout(300ms), *runner_, {"print", "gui/501/l"});
  // The bound is generous for a slow machine yet below the 30 second sleep, so passing it proves
  // that the child was not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().error.is(ErrDeadlineExceeded));
  EXPECT_FALSE(out.error().exit.has_value());

  Context cancelled = Context::background().withCancel();
  cancelled.cancel();
  out = runCommand(cancelled, *runner_, {"print", "gui/501/l"});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().error.is(ErrCanceled));
}

TEST_F(RunCommandTest, CannotStart) {
  test::writeTestFile(dir_.file("not-a-program"), "");
  ::chmod(dir_.file("not-a-program").c_str(), 0600);
  // No execute permission, no such file and a path without a leading slash all give the same
  // message and no exit status.
  for (const std::string& path : {dir_.file("not-a-program"), dir_.file("missing"), std::string("relative")}) {
    auto out = runCommand(ctx_, *launchctl::newRunner(path), {"print", "gui/501/l"});
    ASSERT_FALSE(out) << path;
    EXPECT_EQ(out.error().error.text(), "не удалось запустить системную команду");
    EXPECT_FALSE(out.error().exit.has_value());
  }
}

TEST(ExitCode, Text) {
  EXPECT_EQ(ExitCode{0}.text(), "код завершения 0x00000000");
  EXPECT_EQ(ExitCode{0xABCDEF}.text(), "код завершения 0x00ABCDEF");
  EXPECT_EQ(ExitCode{0xFFFFFFFFu}.error().text(), "код завершения 0xFFFFFFFF");
  EXPECT_EQ(kNoLaunchService, 113u);
}

}  // namespace
}  // namespace molvex::jobs
