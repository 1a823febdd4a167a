/*
 * Checks how abandoned temporary files and folders are found and removed by name prefix, suffix
 * and age. The tests create entries in a temporary folder, set their ages back by some hours, run
 * the removal and then look at what is left. Entries that may still be in use have to survive.
 */
#include "base/leftovers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/leftovers.h"
#include "support/tempdir.h"

namespace molvex {
namespace {

using test::age;
using test::present;
using test::TempDir;
using test::writeTestFile;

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
  // The 4-hour entry stays and the 5-hour one goes, so the cut-off lies between them.
  for (const auto& c : cases) {
    writeTestFile(dir.file(c.name), "{}");
    age(dir.file(c.name), c.hours);
  }
  // A link of a matching name stays, and so does what it points at.
  writeTestFile(dir.file("target"), "x");
  ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file(".write-link.json").c_str()), 0);
  // Old enough to go by age and name, so it can be spared just for being a link.
  age(dir.file(".write-link.json"), 9);

  EXPECT_TRUE(hasLeftovers(dir.path(), ".write-", ".json"));
  EXPECT_TRUE(present(dir.file(".write-abc.json")));  // only looked at
  EXPECT_EQ(removeLeftovers(dir.path(), ".write-", ".json"), 1);
  EXPECT_FALSE(hasLeftovers(dir.path(), ".write-", ".json"));
  for (const auto& c : cases) EXPECT_EQ(present(dir.file(c.name)), !c.gone) << c.name;
  EXPECT_TRUE(present(dir.file(".write-link.json")));
  EXPECT_TRUE(present(dir.file("target")));
  // A missing folder counts as having nothing to remove, not as an error.
  EXPECT_EQ(removeLeftovers(dir.file("missing"), ".write-", ".json"), 0);
  EXPECT_FALSE(hasLeftovers(dir.file("missing"), ".write-", ".json"));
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
    // Adding an entry updates the folder's own time, so the ages are set from the inside out,
    // after everything is created.
    age(f + "/files", 6);
    age(f, 6);
  }
  // The live import is still writing deep inside its folder.
  writeTestFile(live + "/files/entry.json", "{}");
  // The folders are made old again, which leaves entry.json as the one recent thing. The check
  // must therefore look at the contents below, not just at the top folder.
  age(live + "/files", 6);
  age(live, 6);

  EXPECT_EQ(removeLeftovers(dir.path(), ".import-", ""), 1);
  EXPECT_FALSE(present(dead));
  EXPECT_TRUE(present(live + "/files/package.zip"));
}

}  // namespace
}  // namespace molvex
