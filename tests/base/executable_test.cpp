/*
 * Checks that runningExecutable() gives the resolved path of this test program, and that a test
 * can put another answer in its place.
 */
#include "base/executable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace molvex {
namespace {

TEST(RunningExecutable, IsThisTestProgramWithLinksResolved) {
  auto path = runningExecutable();
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, std::filesystem::canonical("/proc/self/exe").string());
  // Ties the test to the binary's name: renaming the base_tests target breaks it.
  EXPECT_EQ(std::filesystem::path(*path).filename(), "base_tests");
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat(path->c_str(), &a), 0);
  ASSERT_EQ(::stat("/proc/self/exe", &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST(RunningExecutable, TestBuildsCanNameAnother) {
  setRunningExecutableForTest([]() -> Result<std::string> { return std::string("/opt/elsewhere/MolvexPelorin"); });
  EXPECT_EQ(runningExecutable().value_or(""), "/opt/elsewhere/MolvexPelorin");
  // The replacement outlasts the call that set it, so an empty function must restore the real
  // lookup for later tests.
  setRunningExecutableForTest({});
  EXPECT_EQ(runningExecutable().value_or(""), std::filesystem::canonical("/proc/self/exe").string());
}

}  // namespace
}  // namespace molvex
