#include "platform/fs/stage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/fault_fs.h"
#include "support/leftovers.h"
#include "support/tempdir.h"

namespace molvex {
namespace {

using test::age;
using test::present;
using test::TempDir;
using test::writeTestFile;

// A writer's temporaries and an importer's stages.
const fs::StageName kWrites{.prefix = ".write-", .suffix = ".json"};
const fs::StageName kImports{.prefix = ".import-"};

TEST(LeftoversTest, OnlyOldMatchingEntriesGo) {
  TempDir dir;
  struct Case {
    std::string name;
    double hours;
    bool gone;
  } cases[] = {
      {".write-abc.json", 5, true},      {".write-live.json", 0, false},  // a running writer's
      {".write-edge.json", 4, false},                                     // within the longest run
      {".write-.json", 5, false},                                         // nothing between prefix and suffix
      {".write-abc.json.bak", 5, false},                                  // another name
      {"settings.json", 50, false},      {"x.write-abc.json", 50, false},
  };
  for (const auto& c : cases) {
    writeTestFile(dir.file(c.name), "{}");
    age(dir.file(c.name), c.hours);
  }
  // A link of a matching name stays, and so does what it points at.
  writeTestFile(dir.file("target"), "x");
  ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file(".write-link.json").c_str()), 0);
  age(dir.file(".write-link.json"), 9);

  EXPECT_TRUE(fs::hasStagesToSweep(dir.path(), fs::leftoverSweep(kWrites)));
  EXPECT_TRUE(present(dir.file(".write-abc.json")));  // only looked at
  EXPECT_EQ(fs::sweepStages(dir.path(), fs::leftoverSweep(kWrites)), 1);
  EXPECT_FALSE(fs::hasStagesToSweep(dir.path(), fs::leftoverSweep(kWrites)));
  for (const auto& c : cases) EXPECT_EQ(present(dir.file(c.name)), !c.gone) << c.name;
  EXPECT_TRUE(present(dir.file(".write-link.json")));
  EXPECT_TRUE(present(dir.file("target")));
  EXPECT_EQ(fs::sweepStages(dir.file("missing"), fs::leftoverSweep(kWrites)), 0);
  EXPECT_FALSE(fs::hasStagesToSweep(dir.file("missing"), fs::leftoverSweep(kWrites)));
}

TEST(LeftoversTest, AFolderGoesOnlyWhenNothingInItChangedLately) {
  TempDir dir;
  const std::string dead = dir.file(".import-dead");
  const std::string live = dir.file(".import-live");
  for (const auto& f : {dead, live}) {
    ASSERT_EQ(::mkdir(f.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((f + "/files").c_str(), 0700), 0);
    writeTestFile(f + "/files/package.zip", "zip");
    age(f + "/files/package.zip", 6);
    age(f + "/files", 6);
    age(f, 6);
  }
  // The live import is still writing deep inside its folder.
  writeTestFile(live + "/files/entry.json", "{}");
  age(live + "/files", 6);
  age(live, 6);

  EXPECT_EQ(fs::sweepStages(dir.path(), fs::leftoverSweep(kImports)), 1);
  EXPECT_FALSE(present(dead));
  EXPECT_TRUE(present(live + "/files/package.zip"));
}

// The layer's double fails one kind of call on some paths: the sweep goes
// on with every other entry, and nothing it could not fully look at goes.
TEST(LeftoversTest, FailedRemovalsAndListingsKeepTheSweepGoingAndKeepWhatItCannotJudge) {
  struct Case {
    const char* what;
    fs::Call kind;
    std::string match;                     // under the test folder, or anywhere below it
    std::vector<std::string> stays, goes;  // entries of the test folder
    bool asideLeft = false;                // a folder left renamed aside
  } cases[] = {
      {"a file whose removal fails",
       fs::Call::Unlink,
       "/.import-a.tmp",
       {".import-a.tmp"},
       {".import-b.tmp", ".import-dead"}},
      // Renamed aside first: the rest waits under a name no one reads.
      {"a file inside a staging folder that cannot go",
       fs::Call::Unlink,
       "/files/package.zip",
       {},
       {".import-a.tmp", ".import-b.tmp", ".import-dead"},
       true},
      {"a staging folder that cannot be listed",
       fs::Call::List,
       "/.import-dead",
       {".import-dead/files/package.zip"},
       {".import-a.tmp", ".import-b.tmp"}},
      {"a folder deep inside one that cannot be listed",
       fs::Call::List,
       "/.import-dead/files",
       {".import-dead/files/package.zip"},
       {".import-a.tmp", ".import-b.tmp"}},
      {"an entry whose details cannot be read",
       fs::Call::Stat,
       "/.import-b.tmp",
       {".import-b.tmp"},
       {".import-a.tmp", ".import-dead"}},
      {"the swept folder that cannot be listed",
       fs::Call::List,
       "",
       {".import-a.tmp", ".import-b.tmp", ".import-dead/files/package.zip"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file(".import-dead").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.file(".import-dead/files").c_str(), 0700), 0);
    for (const char* f : {".import-a.tmp", ".import-b.tmp", ".import-dead/files/package.zip"}) {
      writeTestFile(dir.file(f), "x");
      age(dir.file(f), 6);
    }
    writeTestFile(dir.file(".import-live.tmp"), "{}");  // a running writer's, kept in every case
    age(dir.file(".import-dead/files"), 6);
    age(dir.file(".import-dead"), 6);

    test::FaultFileSystem faults;
    // A match inside a folder renamed aside cannot name the folder.
    const bool inside = !c.match.empty() && !c.match.starts_with("/.");
    faults.failAlways(c.kind, EIO, c.match.empty() ? dir.path() : inside ? c.match : dir.path() + c.match);
    {
      fs::ScopedFileSystem scoped(faults);
      fs::sweepStages(dir.path(), fs::leftoverSweep(kImports));
    }
    EXPECT_GT(faults.fired(), 0);
    for (const std::string& f : c.stays) EXPECT_TRUE(present(dir.file(f))) << f;
    for (const std::string& f : c.goes) EXPECT_FALSE(present(dir.file(f))) << f;
    EXPECT_EQ(test::named(dir.path(), ".molvex-removing-").size(), c.asideLeft ? 1u : 0u);
    EXPECT_TRUE(present(dir.file(".import-live.tmp")));
    // Once the fault is gone the next sweep takes the rest.
    fs::sweepStages(dir.path(), fs::leftoverSweep(kImports));
    for (const std::string& f : c.stays) EXPECT_FALSE(present(dir.file(f))) << f;
    EXPECT_TRUE(test::named(dir.path(), ".molvex-removing-").empty());
    EXPECT_TRUE(present(dir.file(".import-live.tmp")));
  }
}

}  // namespace
}  // namespace molvex
