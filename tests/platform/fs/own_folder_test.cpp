/*
 * Checks that makeOwnFolder creates a new folder under the given parent, named by a prefix and a
 * changing tail and open to its owner alone.
 */
#include "platform/fs/own_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/path.h"
#include "support/tempdir.h"

namespace molvex::fs {
namespace {

TEST(OwnFolder, NewPrivateFoldersEachTime) {
  molvex::test::TempDir dir;
  ::umask(022);
  auto a = makeOwnFolder(dir.path(), ".stage-");
  auto b = makeOwnFolder(dir.path(), ".stage-", 6);
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_NE(*a, *b);
  EXPECT_EQ(path::dir(*a), dir.path());
  EXPECT_TRUE(path::base(*a).starts_with(".stage-"));
  // The prefix has 7 characters and the tail 26 unless the third argument sets its length, so the
  // names have 33 and 13.
  EXPECT_EQ(path::base(*a).size(), 7u + 26u);
  EXPECT_EQ(path::base(*b).size(), 7u + 6u);
  for (const std::string& p : {*a, *b}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  // A parent that is not there: the folder's own name in the error.
  auto missing = makeOwnFolder(dir.file("none"), "x-");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);
  // Only the start is compared, since the tail cannot be known beforehand.
  EXPECT_TRUE(missing.error().text().starts_with("создание \"" + dir.file("none") + "/x-")) << missing.error().text();
}

}  // namespace
}  // namespace molvex::fs
