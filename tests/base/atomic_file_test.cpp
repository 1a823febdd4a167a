/*
 * Checks that file writes replace the target whole or leave it untouched, with no temporary files
 * left in either case. Two tests force a failure at different stages, the rename and the write
 * itself, then look at both the old content and the folder.
 */
#include "base/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/tempdir.h"

namespace molvex {
namespace {

TEST(AtomicFile, WriteJSONFileFormatModesAndNoLeftovers) {
  test::TempDir dir;
  const auto path = dir.file("jobs/deep/archive.json");
  json::Object rec{{"state", "idle"}, {"message", ""}, {"problems", json::Array{}}, {"summary", json::Object{}},
                   {"count", 3}};
  // The folders jobs and jobs/deep do not exist yet; the call has to create them, closed to other
  // users like the file itself.
  ASSERT_TRUE(writeJSONFile(path, rec, false));
  EXPECT_EQ(test::readTestFile(path),
            "{\n  \"state\": \"idle\",\n  \"message\": \"\",\n  \"problems\": [],\n  \"summary\": {},\n"
            "  \"count\": 3\n}");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.file("jobs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(writeJSON(path, json::Value("x")));
  EXPECT_EQ(test::readTestFile(path), "\"x\"");
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.file("jobs/deep"))) {
    (void)e;
    ++files;
  }
  // One entry after two writes: the second replaced the file and neither left a temporary one.
  EXPECT_EQ(files, 1);
}

TEST(AtomicFile, FailedRenameKeepsOldFileAndRemovesTemp) {
  test::TempDir dir;
  // The target is a non-empty folder: the rename fails after the temp file is written.
  const auto target = dir.file("settings.json");
  std::filesystem::create_directory(target);
  test::writeTestFile(target + "/keep", "old");
  auto r = writeFileAtomic(target, "new", {.tempPrefix = ".write-", .tempSuffix = ".json"});
  ASSERT_FALSE(r);
  EXPECT_EQ(test::readTestFile(target + "/keep"), "old");
  // rfind from position 0 matches only at the start of the name, so npos means the temp prefix is
  // absent.
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().rfind(".write-", 0), std::string::npos) << e.path();
}

TEST(AtomicFile, FailedWriteKeepsOldFileWhole) {
  test::TempDir dir;
  const auto path = dir.file("settings.json");
  test::writeTestFile(path, "old");
  // A file-size limit makes the write fail part-way, as a full disk would.
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // By default SIGXFSZ ends the process; ignored, it lets the write fail with EFBIG instead.
  auto prevHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, so the old one can be put back without privileges.
  small.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto r = writeFileAtomic(path, std::string(100000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, prevHandler);
  // The limit and the handler are restored before this point because a failed ASSERT returns at
  // once and would leave them in force for later tests.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sysErrno(), EFBIG);
  EXPECT_EQ(test::readTestFile(path), "old");
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace molvex
