// Two real processes contend for the settings lock, a job lock and one
// archive folder. The test binary runs itself as the other process: the
// test Contender.Child acts when MOLVEX_CONTENDER names a task.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "platform/fs/fs.h"
#include "filelock/filelock.h"
#include "storage/job_records.h"
#include "storage/messages.h"
#include "storage_fixture.h"

extern char** environ;

namespace molvex::storage {
namespace {

// The other process: its standard output read line by line, killed and
// reaped by the destructor (the kernel then drops its locks).
class Peer {
 public:
  explicit Peer(const std::string& task) {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) std::abort();
    self[n] = '\0';
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("MOLVEX_CONTENDER=" + task);
    std::vector<std::string> args{self, "--gtest_filter=Contender.Child"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, self, &fa, nullptr, argv.data(), envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Peer() {
    kill();
    if (out_ >= 0) ::close(out_);
  }
  // The text after "RESULT " of the child's report; empty when it ended
  // without one (bounded wait, so a broken child cannot hang the test).
  std::string result() {
    std::string buf;
    while (true) {
      size_t at = buf.find("RESULT ");
      if (at != std::string::npos) {
        size_t end = buf.find('\n', at);
        if (end != std::string::npos) return buf.substr(at + 7, end - at - 7);
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return "";
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf.append(chunk, static_cast<size_t>(n));
    }
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

void report(const std::string& text) {
  std::printf("\nRESULT %s\n", text.c_str());
  std::fflush(stdout);
}

[[noreturn]] void holdUntilKilled() {
  while (true) ::pause();
}

TEST(Contender, Child) {
  const char* task = std::getenv("MOLVEX_CONTENDER");
  if (!task) GTEST_SKIP() << "runs only as the other process of a two-process test";
  std::string t(task);
  size_t a = t.find('|'), b = t.find('|', a + 1);
  std::string kind = t.substr(0, a), root = t.substr(a + 1, b - a - 1), folder = t.substr(b + 1);
  FakeClock clock;
  if (kind == "hold-job") {
    Settings s;
    s.ArchiveServer = "https://lab.example.com";
    JobState st;
    st.runId = "child-run";
    auto lock = beginJobWithState(root, "archive", s, st, clock);
    report(lock ? "ok" : lock.error().text());
    holdUntilKilled();
  }
  if (kind == "hold-settings") {
    auto app = newAppWithCollaborators(root, {.keychain = std::make_shared<FakeKeychain>()});
    auto lock = coreOf(*app).folders.openSettingsLock(true);
    report(lock ? "ok" : lock.error().text());
    holdUntilKilled();
  }
  if (kind == "claim") {
    auto app = newAppWithCollaborators(root, {.keychain = std::make_shared<FakeKeychain>()});
    withEdition(*app, "archive");
    Settings s = *app->GetSettings();
    s.ArchiveFolder = folder;
    auto saved = app->SaveSettings(s);
    report(saved ? "ok" : saved.error().text());
    return;
  }
  report("unknown task");
}

TEST(TwoProcessTest, JobLockAndInterruptedRun) {
  StorageEnv env;
  Settings s;
  s.ArchiveServer = "https://lab.example.com";
  Peer peer("hold-job|" + env.root + "|");
  ASSERT_EQ(peer.result(), "ok");
  JobState st;
  auto mine = beginJobWithState(env.root, "archive", s, st, env.clock);
  ASSERT_FALSE(mine.has_value());
  EXPECT_TRUE(mine.error().is(errJobRunning));
  EXPECT_EQ(jobStatus(env.root, "archive", s, {})->state, "running");

  peer.kill();  // the run's process dies with its record saying "running"
  auto status = jobStatus(env.root, "archive", s, {});
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->state, "error");
  EXPECT_EQ(status->message, "Предыдущий запуск прервался до сохранения результата");
  auto next = beginJobWithState(env.root, "archive", s, st, env.clock);
  EXPECT_TRUE(next.has_value());
}

TEST(TwoProcessTest, SaveWaitsForTheSettingsLockOfAnotherProcess) {
  StorageEnv env;
  auto app = env.make("archive");
  Peer peer("hold-settings|" + env.root + "|");
  ASSERT_EQ(peer.result(), "ok");
  auto busy = coreOf(*app).folders.openSettingsLock(false);
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(busy.error().is(filelock::ErrBusy));

  Result<Settings> saved = fail("not run");
  std::thread saver([&] {
    Settings in;
    in.FontSize = 12;
    saved = app->SaveSettings(in);
  });
  peer.kill();
  saver.join();
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(coreOf(*app).readProfile()->FontSize, 12);
}

TEST(TwoProcessTest, TwoProfilesClaimOneFolderAndOneWins) {
  StorageEnv env;
  std::string folder = env.dir.path() + "/shared-archive";
  ASSERT_TRUE(fs::makeDirs(folder).has_value());
  Peer first("claim|" + env.dir.path() + "/ProfileA|" + folder);
  Peer second("claim|" + env.dir.path() + "/ProfileB|" + folder);
  std::vector<std::string> results{first.result(), second.result()};
  std::sort(results.begin(), results.end());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], "ok");
  // The loser either finds the winner's owner file, or, probing before the
  // lock while the owner file is still being written, a folder that is no
  // longer empty.
  EXPECT_TRUE(results[1] == "папка архива принадлежит другому профилю" ||
              results[1] == "выберите пустую папку или папку, принадлежащую этому профилю архива")
      << results[1];
}

}  // namespace
}  // namespace molvex::storage
