#include "filelock/filelock.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/context.h"
#include "base/process.h"
#include "fakes/fault_fs.h"
#include "support/tempdir.h"

namespace molvex::filelock {
namespace {

using namespace std::chrono_literals;

// util-linux flock(1) as an independent process holding or testing the lock.
int otherProcessTryLock(const std::string& path) {
  auto r = runProcess(Context::background(), {"flock", "--nonblock", "--conflict-exit-code", "7", path, "true"});
  EXPECT_TRUE(r) << r.error().text();
  return r ? r->exitCode : -1;
}

TEST(FileLock, SecondOpenInSameProcessIsBusyUntilRelease) {
  test::TempDir dir;
  const auto path = dir.file("jobs.lock");
  auto first = open(path, false);
  ASSERT_TRUE(first) << first.error().text();
  auto second = open(path, false);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(ErrBusy));
  EXPECT_EQ(second.error().text(), "файл уже заблокирован");
  EXPECT_FALSE(second.error().wrap("запуск").is(Error("файл уже заблокирован")));  // identity, not text
  first->release();
  auto third = open(path, false);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->held());
}

// The NFS v4 client takes flock to the server as a lock of the open, which
// it refuses through a descriptor open only for reading: the lock file is
// opened for writing too, so one lock per open file holds there as well.
TEST(FileLock, OnNfsV4TooASecondOpenIsBusyAtOnceUntilRelease) {
  test::TempDir dir;
  const auto path = dir.file("jobs.lock");
  molvex::test::FaultFileSystem files;
  files.nfsV4Locks();
  fs::ScopedFileSystem scoped(files);
  auto first = open(path, false);
  ASSERT_TRUE(first) << first.error().text();
  auto second = open(path, false);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(ErrBusy)) << second.error().text();
  first->release();
  EXPECT_TRUE(open(path, false));
  EXPECT_EQ(files.calls(fs::Call::Lock), 3);
}

TEST(FileLock, ExcludesOtherProcessesAndIsFreedWhenHolderEnds) {
  test::TempDir dir;
  const auto path = dir.file("settings.lock");
  {
    auto lock = open(path, false);
    ASSERT_TRUE(lock);
    EXPECT_EQ(otherProcessTryLock(path), 7);
  }
  EXPECT_EQ(otherProcessTryLock(path), 0);

  // A holder killed without releasing leaves no stale lock.
  pid_t pid = -1;
  std::vector<char*> argv = {const_cast<char*>("flock"), const_cast<char*>("--close"), const_cast<char*>(path.c_str()),
                             const_cast<char*>("sleep"), const_cast<char*>("30"),      nullptr};
  // Its own process group, so the sleeping grandchild goes with it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  ASSERT_EQ(posix_spawnp(&pid, "flock", nullptr, &attr, argv.data(), environ), 0);
  posix_spawnattr_destroy(&attr);
  // flock forks the command and closes the lock in it before exec; until
  // that exec the command still shares the lock, so wait for both.
  auto commandRunning = [&] {
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = 0;
    if (!(children >> child)) return false;
    std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
    std::string name;
    return comm >> name && name == "sleep";
  };
  for (int i = 0; i < 1000; ++i) {
    auto probe = open(path, false);
    if (!probe && commandRunning()) break;
    if (probe) probe->release();
    std::this_thread::sleep_for(10ms);
  }
  auto busy = open(path, false);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is(ErrBusy));
  ::kill(pid, SIGKILL);  // the holder dies; its child lives on without the lock
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(open(path, false));
  ::kill(-pid, SIGKILL);
}

TEST(FileLock, SpawnedChildDoesNotInheritTheLock) {
  test::TempDir dir;
  const auto path = dir.file("archive.lock");
  auto lock = open(path, false);
  ASSERT_TRUE(lock);
  // A plain posix_spawn without any descriptor actions: only close-on-exec
  // keeps the lock descriptor out of the child.
  pid_t pid = -1;
  std::vector<char*> argv = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv.data(), environ), 0);
  std::this_thread::sleep_for(50ms);
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    EXPECT_NE(std::filesystem::read_symlink(e.path(), ec).string(), path);
  }
  lock->release();
  EXPECT_EQ(otherProcessTryLock(path), 0);  // the child still runs but holds nothing
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

void onUsr1(int) {}

TEST(FileLock, BlockingOpenWaitsThroughSignalsUntilRelease) {
  test::TempDir dir;
  const auto path = dir.file("claim.lock");
  auto holder = open(path, false);
  ASSERT_TRUE(holder);

  struct sigaction sa {};
  sa.sa_handler = onUsr1;  // no SA_RESTART: flock returns EINTR
  sigaction(SIGUSR1, &sa, nullptr);

  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    auto l = open(path, true);
    EXPECT_TRUE(l);
    acquired = true;
  });
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 5; ++i) {
    pthread_kill(waiter.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(acquired);
  holder->release();
  waiter.join();
  EXPECT_TRUE(acquired);
  signal(SIGUSR1, SIG_DFL);
}

TEST(FileLock, FileStaysEmptyAndInPlaceWithPrivateMode) {
  test::TempDir dir;
  const auto path = dir.file("x.lock");
  { ASSERT_TRUE(open(path, true)); }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST(FileLock, MissingFolderFailsAndCreatesNothing) {
  test::TempDir dir;
  auto r = open(dir.file("none/x.lock"), false);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(ErrBusy));
  EXPECT_EQ(r.error().sysErrno(), ENOENT);
  EXPECT_FALSE(std::filesystem::exists(dir.file("none")));
}

}  // namespace
}  // namespace molvex::filelock
