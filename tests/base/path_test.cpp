/*
 * Checks the path functions, which work on the text of a path; absolute() also needs the working
 * folder when the path is relative.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace molvex::path {
namespace {

TEST(Path, Clean) {
  // ".." cancels the name before it. At the root it is dropped, but at the start of a relative
  // path it is kept: "a/../.." uses up "a" and leaves "..".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a/b/", "/a/b"},
      {"//a//b", "/a/b"},
      {"/a/./c/../b", "/a/b"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"..", ".."},
      {"../..", "../.."},
      {"a/../..", ".."},
      {"a/..", "."},
      {"./a/", "a"},
      {"a//b/./c/..", "a/b"},
      {"/p", "/p"},
      {"/p/", "/p"},
      {"//p", "/p"},
      {"abc/def/../../..", ".."},
  };
  for (auto [in, want] : cases) EXPECT_EQ(clean(in), want) << in;
}

TEST(Path, JoinDirBase) {
  EXPECT_EQ(join({"/a", "b/", "../c"}), "/a/c");
  // Unlike clean(""), which gives ".", joining nothing gives an empty path.
  EXPECT_EQ(join({"", ""}), "");
  EXPECT_EQ(join({"", "x"}), "x");
  EXPECT_EQ(join({"/root", "jobs", "archive.json"}), "/root/jobs/archive.json");
  EXPECT_EQ(dir("/a/b/c.json"), "/a/b");
  EXPECT_EQ(dir("c.json"), ".");
  EXPECT_EQ(dir("/c.json"), "/");
  EXPECT_EQ(base("/a/b/"), "b");
  EXPECT_EQ(base("/"), "/");
}

TEST(Path, AbsoluteUsesWorkingFolder) {
  auto a = absolute("x/../y");
  ASSERT_TRUE(a);
  EXPECT_TRUE(isAbsolute(*a));
  EXPECT_EQ(base(*a), "y");
  EXPECT_EQ(*absolute("//q/./r/"), "/q/r");
}

}  // namespace
}  // namespace molvex::path
