/*
 * Runs real programs such as sh, sleep and head through runProcess and spawnProcess and checks the
 * results. The runProcess tests get exit status, output and flags in one struct and cover limits,
 * contexts that end and descendants that outlive the child. The spawnProcess tests drive a handle
 * step by step: write, close the input, read to the end, wait. Pids pass from a script to the test
 * through a file, and /proc tells whether such a process still runs, so the tests need Linux.
 */
#include "base/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <string>

#include "support/tempdir.h"

namespace molvex {
namespace {

using namespace std::chrono_literals;

// printf reuses its format for each remaining argument, so a bar ends every argument that arrived.
// A shell would have run $(id), split at the semicolon and expanded the star.
TEST(Process, ArgumentsAreNotInterpretedByAShell) {
  auto r = runProcess(Context::background(), {"printf", "%s|", "a b", "$(id)", ";", "*"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out, "a b|$(id)|;|*|");
}

TEST(Process, ExitStatusStdinAndStderr) {
  ProcessOptions o;
  // The input cannot sit in the pipe as a whole before the child reads, and wc -c reports how much
  // really arrived.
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
  // head exits with 0 only if all 100000 bytes could be written, so output past the limit has to
  // be drained; closing the pipe early would kill head with SIGPIPE.
  EXPECT_TRUE(r->success());
}

TEST(Process, ContextEndKillsTheChild) {
  auto ctx = Context::background().withTimeout(100ms);
  auto start = std::chrono::steady_clock::now();
  auto r = runProcess(ctx, {"sleep", "30"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded));
  // A loose bound for slow machines, yet well under the 30 s that waiting for the child would
  // take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(Process, SignalDeathAndMissingProgram) {
  // $$ is the shell's own pid, so the child dies by signal. That is still a result, while a
  // program that cannot be started is an error.
  auto r = runProcess(Context::background(), {"sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->signal, 9);
  EXPECT_EQ(exitCodeError(*r).text(), "код завершения 0xFFFFFFFF");
  auto m = runProcess(Context::background(), {"/nonexistent/tool"});
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().text().find("не удалось запустить программу"), std::string::npos);
}

// A descriptor that the test process passed on by accident would show up here as one more number.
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
  // The limit counts both streams together: the 5000 bytes from standard error already use up the
  // 1000, and the child still ends normally.
  auto big = runProcess(Context::background(), {"sh", "-c", "head -c 5000 /dev/zero >&2; echo done"}, o);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->out.size(), 1000u);
  EXPECT_TRUE(big->outTruncated);
  EXPECT_TRUE(big->success());
}

// The pid the child's background process wrote, once it is there.
pid_t waitForPid(const std::string& file) {
  // Polls for about 20 s (2000 times 10 ms) and then gives 0. The shell creates the file before
  // echo fills it, so an empty file counts as not there yet.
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
  // The program name stands in parentheses and may itself hold spaces or parentheses, hence the
  // search for the last one. In "42 (sh) S 1" it is at index 6 and the state letter at index 8.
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
  // The background sleep inherits the shell's output, so the pipe stays open after the shell has
  // exited. The call waits out the grace and returns with outputHeld set.
  auto r = runProcess(Context::background(), {"sh", "-c", "sleep 30 & echo $! > " + pidFile + "; echo started"}, o);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->success());
  EXPECT_TRUE(r->outputHeld);
  EXPECT_EQ(r->out, "started\n");
  // Slightly under the grace of 2 s to allow for timer slack; the upper bound stays far below the
  // 30 s of the sleep.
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
    // With "; wait" the shell lives as long as the sleep. Without it the shell exits at once and
    // only the sleep holds the output, so the cancel falls into the 10 s grace.
    std::string script = "sleep 30 & echo $! > " + pidFile + (childWaits ? "; wait" : "");
    auto r = runProcess(ctx, {"sh", "-c", script}, o);
    // Joined before the first ASSERT, which may return from the test: destroying a joinable thread
    // would end the whole program.
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrCanceled));
    pid_t grandchild = waitForPid(pidFile);
    ASSERT_GT(grandchild, 0);
    // The killed process may take a moment to disappear, so it gets up to 5 s. A zombie already
    // counts as not running.
    for (int i = 0; i < 500 && running(grandchild); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(running(grandchild));
    // A pid file left from this round would make the next canceller fire before the new sleep
    // exists.
    std::remove(pidFile.c_str());
  }
}

// Everything the child writes until it closes its standard output.
std::string readToEnd(const SpawnedProcess& p) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(p.output(), buf, sizeof buf);
    // A signal can interrupt the read without any data being lost, so it is tried again. Any other
    // error ends the loop like the end of the output does.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

TEST(Spawn, PipesWorkingFolderEnvironmentAndDescriptors) {
  test::TempDir dir;
  // Prints one fact per line: the folder, the variable or "unset", the open descriptors and the
  // target of standard error. Then cat copies the input back.
  const std::string script =
      "pwd -P; echo \"${MOLVEX_SPAWN_PROBE-unset}\"; ls /proc/self/fd | tr '\\n' ' '; echo; "
      "readlink /proc/self/fd/2; cat";
  struct Row {
    const char* name;
    // No value means the caller's environment is inherited; an empty list means the child gets no
    // variables from it.
    std::optional<std::vector<std::string>> env;
    const char* probe;
  };
  ::setenv("MOLVEX_SPAWN_PROBE", "inherited", 1);
  for (const Row& r :
       {Row{"inherited", std::nullopt, "inherited"},
        Row{"given", std::vector<std::string>{"MOLVEX_SPAWN_PROBE=given", "PATH=/usr/bin:/bin"}, "given"},
        Row{"empty", std::vector<std::string>{}, "unset"}}) {
    SCOPED_TRACE(r.name);
    // A descriptor of the caller that is not close-on-exec stays behind.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    auto p = spawnProcess({"/bin/sh", "-c", script}, {.workDir = dir.path(), .env = r.env, .pipes = true});
    ::close(leaked);
    ASSERT_TRUE(p) << p.error().text();
    ASSERT_TRUE(p->write("from the caller\n"));
    // cat stops only at the end of its input, so without this readToEnd would wait forever.
    p->closeInput();
    // pwd -P resolves symbolic links, so the expected path has to be canonical too. Descriptor 3
    // is the one ls opens for its listing.
    EXPECT_EQ(readToEnd(*p), std::filesystem::canonical(dir.path()).string() + "\n" + r.probe +
                                 "\n0 1 2 3 \n/dev/null\nfrom the caller\n");
    auto st = p->wait();
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_TRUE(st->success());
    EXPECT_FALSE(p->tracked());
  }
  ::unsetenv("MOLVEX_SPAWN_PROBE");
}

TEST(Spawn, WithoutPipesEveryStreamIsTheNullDevice) {
  test::TempDir dir;
  const std::string out = dir.file("out");
  // The shell's own streams, read in a pipeline: the shell itself keeps
  // them while the file is opened for the last command only.
  auto p = spawnProcess({"/bin/sh", "-c", "readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 | cat >" + out});
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->input(), -1);
  EXPECT_EQ(p->output(), -1);
  // The file is complete only once the shell has ended, so the wait comes before the read.
  ASSERT_TRUE(p->wait());
  EXPECT_EQ(test::readTestFile(out), "/dev/null\n/dev/null\n/dev/null\n");
}

TEST(Spawn, KillWaitAndTheHandleEndingIt) {
  auto p = spawnProcess({"sleep", "60"}, {.pipes = true});
  ASSERT_TRUE(p) << p.error().text();
  p->kill();
  auto st = p->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_FALSE(st->success());
  // The child was reaped by the first wait, so a second one has nothing to report and fails.
  EXPECT_FALSE(p->wait());

  pid_t pid = -1;
  {
    auto q = spawnProcess({"sleep", "60"});
    ASSERT_TRUE(q);
    pid = q->pid();
    EXPECT_TRUE(running(pid));
  }
  // Killed and reaped: the id names nothing any more.
  EXPECT_FALSE(running(pid));
  // Signal 0 only probes for the process. It would still succeed for a zombie, so the failure
  // proves the reaping, which running() cannot tell.
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(Spawn, ReleasedChildRunsOnInItsOwnSession) {
  auto p = spawnProcess({"sleep", "60"}, {.pipes = true, .newSession = true});
  ASSERT_TRUE(p) << p.error().text();
  const pid_t pid = p->pid();
  // A session leader's session id is its own pid.
  EXPECT_EQ(::getsid(pid), pid);
  p->release();
  EXPECT_FALSE(p->tracked());
  EXPECT_EQ(p->input(), -1);
  *p = SpawnedProcess();  // the handle goes; the child stays
  EXPECT_TRUE(running(pid));
  ::kill(pid, SIGKILL);
  // The released process is still a child of the test, so the test has to reap it itself.
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

TEST(Spawn, AChildThatNoLongerReadsGivesAnError) {
  auto p = spawnProcess({"true"}, {.pipes = true});
  ASSERT_TRUE(p) << p.error().text();
  // Its output ends when it has exited.
  EXPECT_EQ(readToEnd(*p), "");
  auto w = p->write(std::string(1 << 17, 'x'));
  ASSERT_FALSE(w);
  // Getting EPIPE back also shows that SIGPIPE did not end the test process.
  EXPECT_EQ(w.error().sysErrno(), EPIPE);
  EXPECT_TRUE(p->wait());
}

TEST(Spawn, StartFailures) {
  test::TempDir dir;
  // Three ways to fail before the program runs: no such program, no such working folder, and a
  // directory in place of a program. All must give an error whose text begins with the same words.
  for (const auto& [argv, workDir] : std::initializer_list<std::pair<std::vector<std::string>, std::string>>{
           {{"/nonexistent/tool"}, ""},
           {{"true"}, dir.file("missing")},
           {{dir.path()}, ""},
       }) {
    auto p = spawnProcess(argv, {.workDir = workDir, .pipes = true});
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text().rfind("не удалось запустить программу", 0), 0u) << p.error().text();
  }
  EXPECT_FALSE(spawnProcess({}));
}

}  // namespace
}  // namespace molvex
