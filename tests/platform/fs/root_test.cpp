/*
 * Tests Root, which works on paths relative to one folder and refuses those that would lead out of
 * it. Each test runs twice, once with openat2 resolving the path and once with the walk that can
 * be forced instead, and both must refuse the same paths. The first two tests cover refusals and
 * ordinary operations; the other two put the fault-injecting double in place of the current layer
 * and check that a root's calls reach it.
 */
#include "platform/fs/root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fakes/fault_fs.h"
#include "support/tempdir.h"

namespace molvex::fs {
namespace {

class RootTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The switch belongs to the class and not to one root, so it is set before the root is opened,
    // and TearDown puts it back for the tests that follow.
    Root::forceWalk(GetParam());
    ::mkdir(dir_.file("inside").c_str(), 0700);
    ::mkdir(dir_.file("outside").c_str(), 0700);
    test::writeTestFile(dir_.file("outside/secret"), "s");
    test::writeTestFile(dir_.file("inside/a.txt"), "abc");
    ::symlink("../outside", dir_.file("inside/up").c_str());
    ::symlink("a.txt", dir_.file("inside/same").c_str());
    root_.emplace(Root::open(dir_.file("inside")).value());
  }
  void TearDown() override { Root::forceWalk(false); }
  test::TempDir dir_;
  // Empty until SetUp has made the folder, which must exist before Root::open.
  std::optional<Root> root_;
};

TEST_P(RootTest, NoPathLeavesTheFolder) {
  struct Case {
    std::string rel;
    int err;
  } cases[] = {
      {"up/secret", ELOOP},    {"same", ELOOP},   {"../outside/secret", EINVAL},
      {"/etc/passwd", EINVAL}, {"a/./b", EINVAL}, {"", EINVAL},
  };
  // Malformed paths are refused by their form: "a/./b" gives EINVAL although no a exists. The link
  // "same" is refused even though its target lies inside the folder.
  for (const auto& c : cases) {
    EXPECT_FALSE(root_->openReadInFolder(c.rel)) << c.rel;
    auto fd = root_->openRead(c.rel);
    ASSERT_FALSE(fd) << c.rel;
    // The walk meets a link as ENOTDIR or ELOOP; openat2 says ELOOP or EXDEV.
    if (c.err == EINVAL) {
      EXPECT_EQ(fd.error().sysErrno(), EINVAL) << c.rel;
    } else {
      EXPECT_TRUE(fd.error().sysErrno() == ELOOP || fd.error().sysErrno() == ENOTDIR || fd.error().sysErrno() == EXDEV)
          << c.rel << ": " << fd.error().text();
    }
  }
  // Creating through the link must fail as well, and the checks below make sure nothing appeared
  // in outside.
  EXPECT_FALSE(root_->create("up/new", 0600));
  EXPECT_FALSE(root_->makeFolders("up/x/y", 0700));
  EXPECT_FALSE(test::readTestFile(dir_.file("outside/secret")).empty());
  EXPECT_EQ(::access(dir_.file("outside/new").c_str(), F_OK), -1);
  EXPECT_EQ(::access(dir_.file("outside/x").c_str(), F_OK), -1);
  // The link itself is an entry of the folder, seen but not followed.
  EXPECT_EQ(root_->lstat("up")->type, FileType::Link);
}

TEST_P(RootTest, Operations) {
  ASSERT_TRUE(root_->makeFolders("d/e/f", 0700));
  // Folders that already exist count as success.
  ASSERT_TRUE(root_->makeFolders("d/e", 0700));
  auto fd = root_->create("d/e/f/n", 0600);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(current().writeAll(*fd, "hello"));
  ASSERT_TRUE(current().close(*fd));
  EXPECT_EQ(root_->create("d/e/f/n", 0600).error().sysErrno(), EEXIST);
  // The file comes with its folder, through which the same entry is seen again.
  auto opened = root_->openReadInFolder("d/e/f/n");
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->name, "n");
  // Equal inodes show that the returned folder and name lead to the very file that was opened.
  EXPECT_EQ(current().statAt(opened->folder, opened->name, false)->inode, current().fstat(opened->file)->inode);
  EXPECT_FALSE(root_->openReadInFolder("d/e/f"));  // a folder is no regular file
  EXPECT_EQ(root_->lstat("d/e/f/n")->size, 5u);
  EXPECT_EQ(root_->lstat("d/missing").error().sysErrno(), ENOENT);
  ASSERT_TRUE(root_->link("d/e/f/n", "d/l"));
  ASSERT_TRUE(root_->rename("d/l", "d/m"));
  ASSERT_TRUE(root_->setTimes("d/m", 1700000000));
  // Times are set in seconds and read back in nanoseconds; the LL keeps the product, 1.7e18, in 64
  // bits.
  EXPECT_EQ(root_->lstat("d/m")->modifiedNs, 1700000000LL * 1000000000);
  auto names = root_->list("d").value();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"e", "m"}));
  // A file without a name shows nowhere until it is given one.
  auto unnamed = root_->createUnnamed(0600);
  ASSERT_TRUE(unnamed) << unnamed.error().text();
  ASSERT_TRUE(current().writeAll(*unnamed, "unnamed"));
  // The empty path lists the root itself: a.txt, up, same and d. The unnamed file is not among
  // them.
  EXPECT_EQ(root_->list("").value().size(), 4u);
  // A taken name is not replaced, and the file stays open and unnamed, so it can still be given
  // the free name d/u.
  EXPECT_EQ(root_->linkUnnamed(*unnamed, "d/m").error().sysErrno(), EEXIST);
  ASSERT_TRUE(root_->linkUnnamed(*unnamed, "d/u"));
  ASSERT_TRUE(current().close(*unnamed));
  EXPECT_EQ(test::readTestFile(dir_.file("inside/d/u")), "unnamed");
  EXPECT_EQ(root_->lstat("d/u")->mode, 0600u);
  ASSERT_TRUE(root_->remove("d/u"));
  ASSERT_TRUE(root_->remove("d/m"));
  ASSERT_TRUE(root_->removeAll("d"));
  // Removing a tree that is already gone succeeds.
  ASSERT_TRUE(root_->removeAll("d"));
  EXPECT_EQ(root_->lstat("d").error().sysErrno(), ENOENT);
  // A link inside the tree is removed, its target is not.
  ASSERT_TRUE(root_->makeFolder("t", 0700));
  ::symlink("../../outside", dir_.file("inside/t/out").c_str());
  ASSERT_TRUE(root_->removeAll("t"));
  EXPECT_EQ(test::readTestFile(dir_.file("outside/secret")), "s");
}

TEST_P(RootTest, FaultsPerOperationAndCall) {
  // A root's calls reach the layer's double like any other.
  test::FaultFileSystem faults;
  // Makes the double the current layer until the end of the test. Declared after faults, it is
  // destroyed first, so the double outlives its use.
  ScopedFileSystem scope(faults);
  faults.failCall(Call::Rename, 2, EIO);
  faults.failAlways(Call::Open, ENOSPC, "full/");
  ::mkdir(dir_.file("inside/full").c_str(), 0700);
  test::writeTestFile(dir_.file("inside/b"), "b");
  EXPECT_TRUE(root_->rename("a.txt", "c"));
  auto second = root_->rename("c", "d");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().sysErrno(), EIO);
  // The failed rename must leave c in place, which the third attempt needs.
  EXPECT_TRUE(root_->lstat("c"));
  EXPECT_TRUE(root_->rename("c", "d"));
  EXPECT_EQ(root_->create("full/x", 0600).error().sysErrno(), ENOSPC);
  EXPECT_EQ(faults.calls(Call::Rename), 3);
}

// Links, links of unnamed files and time changes go through the layer too:
// the double fails them, and a power cut forgets what was not flushed.
TEST_P(RootTest, LinksAndTimesReachTheLayer) {
  test::FaultFileSystem faults;
  ScopedFileSystem scope(faults);
  // Each fault hits the first matching call only, so the repeated calls pass. Link is counted 3
  // times: the failure, the link to l and the naming of the unnamed file.
  faults.failCall(Call::Link, 1, EPERM, "inside/l");
  faults.failCall(Call::SetTimes, 1, EROFS, "a.txt");
  EXPECT_EQ(root_->link("a.txt", "l").error().sysErrno(), EPERM);
  EXPECT_EQ(root_->setTimes("a.txt", 1700000000).error().sysErrno(), EROFS);
  ASSERT_TRUE(root_->link("a.txt", "l"));
  auto unnamed = root_->createUnnamed(0600);
  ASSERT_TRUE(unnamed) << unnamed.error().text();
  ASSERT_TRUE(current().writeAll(*unnamed, "unnamed"));
  ASSERT_TRUE(root_->linkUnnamed(*unnamed, "u"));
  ASSERT_TRUE(root_->setTimes("a.txt", 1700000000));
  EXPECT_EQ(faults.calls(Call::Link), 3);
  EXPECT_EQ(faults.calls(Call::SetTimes), 2);
  EXPECT_EQ(test::readTestFile(dir_.file("inside/u")), "unnamed");
  // Nothing was flushed, so both new names vanish and a.txt gets its earlier time back.
  faults.dropUnflushed();
  EXPECT_EQ(::access(dir_.file("inside/l").c_str(), F_OK), -1);
  EXPECT_EQ(::access(dir_.file("inside/u").c_str(), F_OK), -1);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("inside/a.txt").c_str(), &st), 0);
  EXPECT_NE(st.st_mtime, 1700000000);
  ASSERT_TRUE(current().close(*unnamed));
}

INSTANTIATE_TEST_SUITE_P(Resolve, RootTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

}  // namespace
}  // namespace molvex::fs
