// The fault double's renames: a file system without an exchange, and a kill
// just before or just after the n-th rename.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "fakes/fault_fs.h"
#include "support/tempdir.h"

namespace molvex {
namespace {

TEST(FaultFileSystem, WithoutAnExchangeOnlyExchangesFail) {
  test::TempDir dir;
  test::writeTestFile(dir.file("a"), "a");
  test::writeTestFile(dir.file("b"), "b");
  test::FaultFileSystem files;
  files.withoutExchange();
  auto swapped = files.rename(dir.file("a"), dir.file("b"), {.exchange = true});
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().sysErrno(), EINVAL);
  EXPECT_EQ(test::readTestFile(dir.file("a")), "a");
  // A plain rename still works, so it is the exchange flag that is refused and not the call.
  EXPECT_TRUE(files.rename(dir.file("a"), dir.file("c"), {}));
  // The missing exchange is a property of the played file system and outlasts clearFaults: "c" and
  // "b" both exist, yet the swap still fails.
  files.clearFaults();
  EXPECT_FALSE(files.rename(dir.file("c"), dir.file("b"), {.exchange = true}));
  EXPECT_EQ(test::readTestFile(dir.file("c")), "a");
}

TEST(FaultFileSystem, KillsJustBeforeOrJustAfterTheNthRename) {
  for (const bool after : {false, true}) {
    SCOPED_TRACE(after ? "after" : "before");
    test::TempDir dir;
    test::writeTestFile(dir.file("1"), "");
    // The kill takes the whole process, so the renames run in a child.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      test::FaultFileSystem files;
      if (after) {
        files.killAfterRename(2);
      } else {
        files.killAtCall(fs::Call::Rename, 2);
      }
      // The file moves 1 to 2, then 2 to 3. A kill before the second rename leaves "2", one after
      // it leaves "3"; the third rename must not be reached.
      for (int n = 1; n <= 3; ++n) (void)files.rename(dir.file(std::to_string(n)), dir.file(std::to_string(n + 1)), {});
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(std::filesystem::exists(dir.file(after ? "3" : "2")));
  }
}

}  // namespace
}  // namespace molvex
