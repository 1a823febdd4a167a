#include "platform/fs/durable.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include "fakes/fault_fs.h"
#include "support/tempdir.h"

namespace molvex {
namespace {

TEST(Durable, WriteJSONFileFormatModesAndNoLeftovers) {
  test::TempDir dir;
  const auto path = dir.file("jobs/deep/archive.json");
  json::Object rec{
      {"state", "idle"}, {"message", ""}, {"problems", json::Array{}}, {"summary", json::Object{}}, {"count", 3}};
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
  EXPECT_EQ(files, 1);
}

TEST(Durable, FailedRenameKeepsOldFileAndRemovesTemp) {
  test::TempDir dir;
  // The target is a non-empty folder: the rename fails after the temp file is written.
  const auto target = dir.file("settings.json");
  std::filesystem::create_directory(target);
  test::writeTestFile(target + "/keep", "old");
  auto r = fs::writeDurable(target, "new", {.temp = kJSONTempName});
  ASSERT_FALSE(r);
  EXPECT_EQ(test::readTestFile(target + "/keep"), "old");
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().rfind(".write-", 0), std::string::npos) << e.path();

  // A record's writer sets the folder aside, whole, and writes the record
  // in its place, also where rename flags are refused.
  for (bool flags : {true, false}) {
    test::FaultFileSystem faults;
    if (!flags) faults.failCall(fs::Call::Rename, 1, EINVAL, ".aside-");  // the one with flags
    fs::ScopedFileSystem scope(faults);
    ASSERT_TRUE(writeJSON(target, json::Value(flags)));
    EXPECT_EQ(test::readTestFile(target), flags ? "true" : "false");
    EXPECT_EQ(faults.fired(), flags ? 0 : 1);
    faults.dropUnflushed();  // the aside and the record are on disk
    EXPECT_EQ(test::readTestFile(target), flags ? "true" : "false");
    std::filesystem::remove(target);
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with(".settings.json.aside-")) << names[0];
    EXPECT_EQ(test::readTestFile(dir.file(names[0] + "/keep")), "old");
    std::filesystem::rename(dir.file(names[0]), target);
  }
}

TEST(Durable, FailedWriteKeepsOldFileWhole) {
  test::TempDir dir;
  const auto path = dir.file("settings.json");
  test::writeTestFile(path, "old");
  // A file-size limit makes the write fail part-way, as a full disk would.
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  auto prevHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto r = fs::writeDurable(path, std::string(100000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, prevHandler);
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

std::vector<std::string> leftovers(const std::string& folder, const std::string& keep) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename() != keep) out.push_back(e.path().filename().string());
  return out;
}

// Every step of the writer failing, for each flush rule in use: the old file
// stays byte for byte, the failure is reported and no temporary is left.
TEST(Durable, EveryFailingStepKeepsTheOldFileAndReports) {
  struct Step {
    fs::Call call;
    int nth;
    int err;
    const char* text;  // start of the error text
  };
  const Step steps[] = {
      {fs::Call::Open, 1, EMFILE, "создание временного файла в"},
      {fs::Call::Write, 1, ENOSPC, "запись"},
      {fs::Call::Sync, 1, EIO, "сброс"},
      {fs::Call::Close, 1, EIO, "закрытие"},
      {fs::Call::Rename, 1, EACCES, "замена"},
  };
  const fs::DurableOptions rules[] = {
      {.temp = kJSONTempName},
      {.flushFolder = true,
       .flushParent = true,
       .temp = {.prefix = ".pelorin-", .suffix = ".json", .randomChars = 10, .chars = fs::NameChars::Digits}},
      {.temp = kJSONTempName, .flushFile = false},
  };
  for (const auto& rule : rules) {
    for (const auto& step : steps) {
      if (step.call == fs::Call::Sync && !rule.flushFile) continue;
      SCOPED_TRACE(std::string(step.text) + " " + rule.temp.prefix);
      test::TempDir dir;
      const auto path = dir.file("settings.json");
      test::writeTestFile(path, "old");
      test::FaultFileSystem faults;
      fs::ScopedFileSystem scope(faults);
      faults.failCall(step.call, step.nth, step.err);
      auto r = fs::writeDurable(path, "new", rule);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().sysErrno(), step.err);
      EXPECT_EQ(r.error().text().rfind(step.text, 0), 0u) << r.error().text();
      EXPECT_EQ(test::readTestFile(path), "old");
      EXPECT_TRUE(leftovers(dir.path(), "settings.json").empty());
    }
  }
}

TEST(Durable, FailingFolderFlushIsReportedAfterTheRename) {
  test::TempDir dir;
  std::filesystem::create_directory(dir.file("data"));
  const auto path = dir.file("data/journal.json");
  test::FaultFileSystem faults;
  fs::ScopedFileSystem scope(faults);
  faults.failCall(fs::Call::SyncFolder, 1, EIO, dir.path() + "/data");
  auto r = fs::writeDurable(path, "new", {.flushFolder = true, .flushParent = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("сброс папки", 0), 0u) << r.error().text();
  EXPECT_EQ(faults.fired(), 1);
}

// A power cut after the call: with the folder flushed the new file is there
// whole; without, the old one or the new one, whole; a file never flushed
// is never seen half-written or empty in the target's place.
TEST(Durable, PowerCutLeavesTheOldOrTheNewFileWhole) {
  struct Case {
    fs::DurableOptions options;
    bool mustBeNew;
  };
  const Case cases[] = {
      {{.flushFolder = true, .flushParent = true}, true},
      {{.flushFolder = true}, true},
      {{}, false},
      {{.flushFile = false}, false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const auto path = dir.file("receipts.json");
    test::writeTestFile(path, "old");
    test::FaultFileSystem faults;
    fs::ScopedFileSystem scope(faults);
    ASSERT_TRUE(fs::writeDurable(path, std::string(10000, 'n'), c.options));
    faults.dropUnflushed();
    const std::string now = test::readTestFile(path);
    if (c.mustBeNew) {
      EXPECT_EQ(now, std::string(10000, 'n'));
    } else
      EXPECT_TRUE(now == "old" || now == std::string(10000, 'n')) << now.size();
    EXPECT_TRUE(leftovers(dir.path(), "receipts.json").empty());
  }
}

}  // namespace
}  // namespace molvex
