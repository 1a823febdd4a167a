// The stage primitive on a real FUSE file system without rename flags
// (exFAT through exfat-fuse on a loop image).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/fs/stage.h"
#include "support/exfat_mount.h"
#include "support/leftovers.h"
#include "support/tempdir.h"

namespace molvex {
namespace {

using fs::Stage;

const fs::StageName kStage{.prefix = ".molvex-st-"};

TEST(ExfatStage, MadeRemovedAndSweptWithoutRenameFlags) {
  test::ExfatMount mount;
  MOLVEX_SKIP_WITHOUT_MOUNT(mount);
  test::writeTestFile(mount.file("user.txt"), "mine");
  // What the primitive meets there: no rename flags, plain renames and
  // locks.
  test::writeTestFile(mount.file("a"), "a");
  auto flagged = fs::posix().rename(mount.file("a"), mount.file("b"), {.noReplace = true});
  ASSERT_FALSE(flagged);
  EXPECT_TRUE(flagged.error().isKind(ErrorKind::Unsupported)) << flagged.error().text();
  ASSERT_EQ(::unlink(mount.file("a").c_str()), 0);

  for (const fs::LockMode mode : {fs::LockMode::Exclusive, fs::LockMode::Shared}) {
    auto stage = Stage::create(mount.path(), {.name = kStage, .lock = mode});
    ASSERT_TRUE(stage) << stage.error().text();
    test::writeTestFile(stage->file("data"), "x");
    ASSERT_EQ(::mkdir(stage->file("sub").c_str(), 0700), 0);
    test::writeTestFile(stage->file("sub/more"), "y");
    ASSERT_TRUE(stage->remove()) << "removal";
    EXPECT_EQ(test::entries(mount.path()), std::vector<std::string>{"user.txt"});
  }

  // A live owner's stage stays; once it is killed the next sweep takes it,
  // and an aside leftover of a killed removal with it.
  test::ChildStage child(mount.path(), ".molvex-st-");
  const std::string& live = child.path();
  ASSERT_FALSE(live.empty());
  const std::string aside = mount.file(std::string(fs::kRemovingPrefix) + std::string(26, 'q'));
  ASSERT_EQ(::mkdir(aside.c_str(), 0700), 0);
  test::writeTestFile(aside + "/half", "z");
  EXPECT_EQ(fs::sweepStages(mount.path(), {.name = kStage}), 1);  // the aside only
  EXPECT_TRUE(test::present(live + "/sub/more"));
  child.kill();
  EXPECT_EQ(fs::sweepStages(mount.path(), {.name = kStage}), 1);
  EXPECT_EQ(test::entries(mount.path()), std::vector<std::string>{"user.txt"});

  // A file stage (a download) is locked through a descriptor open for
  // writing: held, no sweep takes it; let go, the next one does.
  const fs::StageName download{.prefix = ".molvex-st-", .kind = fs::StageKind::File, .suffix = ".zip"};
  auto file = Stage::create(mount.path(), {.name = download});
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(fs::sweepStages(mount.path(), {.name = download}), 0);
  fs::Fd held = file->keep();
  EXPECT_EQ(fs::sweepStages(mount.path(), {.name = download}), 0);
  held.reset();
  EXPECT_EQ(fs::sweepStages(mount.path(), {.name = download}), 1);
  EXPECT_EQ(test::entries(mount.path()), std::vector<std::string>{"user.txt"});
  EXPECT_EQ(test::readTestFile(mount.file("user.txt")), "mine");
}

}  // namespace
}  // namespace molvex
