// The opener runs its helper with the folder as its one argument; a stand-in
// helper script records the argument vector and answers with a chosen status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/opener/opener.h"
#include "support/tempdir.h"

namespace molvex::opener {
namespace {

TEST(XdgOpenerTest, PassesTheFolderAsItsOneArgument) {
  test::TempDir d;
  std::string script = d.file("fake-xdg-open");
  test::writeTestFile(
      script, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$(dirname \"$0\")/args\"\nexit \"${FAKE_STATUS:-0}\"\n");
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  auto opener = newXdgOpener(script);
  std::string folder = d.path() + "/a folder; $(touch pwned) -x";
  ASSERT_TRUE(opener->openFolder(Context::background(), folder).has_value());
  EXPECT_EQ(test::readTestFile(d.file("args")), "1\n" + folder + "\n");
  EXPECT_FALSE(::access(d.file("pwned").c_str(), F_OK) == 0);

  test::writeTestFile(script, "#!/bin/sh\nexit 4\n");
  auto failed = opener->openFolder(Context::background(), folder);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "код завершения 0x00000004");

  auto missing = newXdgOpener(d.file("no-such-helper"))->openFolder(Context::background(), folder);
  EXPECT_FALSE(missing.has_value());
}

}  // namespace
}  // namespace molvex::opener
