// The update stage on a real FUSE file system without rename flags (exFAT
// through exfat-fuse on a loop image): the swap into place by plain
// renames, the stage then removed whole by its holder, never while another
// run holds it, and what a killed removal left is swept.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/fs/stage.h"
#include "selfupdate/helper.h"
#include "selfupdate/installer.h"
#include "support/exfat_mount.h"
#include "support/leftovers.h"
#include "support/tempdir.h"

namespace molvex::selfupdate {
namespace {

TEST(ExfatUpdateStage, RemovedWholeWithoutRenameFlags) {
  test::ExfatMount mount;
  MOLVEX_SKIP_WITHOUT_MOUNT(mount);
  const std::string installed = mount.file("Molvex Pelorin.app");
  ASSERT_EQ(::mkdir(installed.c_str(), 0700), 0);
  test::writeTestFile(installed + "/which", "old");
  auto stage = makeInstallerStage(mount.path());
  ASSERT_TRUE(stage) << stage.error().text();
  test::writeTestFile(stage->file(std::string(installerDownload)), "package");
  const std::string candidate = stage->file(std::string(installerCandidate));
  ASSERT_EQ(::mkdir(candidate.c_str(), 0700), 0);
  test::writeTestFile(candidate + "/which", "new");

  // The swap without an exchange: by plain renames, the earlier bundle
  // left in the stage.
  InstallerSwapOutcome swapped = replaceInstallation(
      installed, candidate, stage->file(std::string(installerPrevious)), stage->file(std::string(installerRejected)),
      [] {
        return InstallerLaunchOutcome{false, {}};
      },
      [](const Error&) -> Result<void> { return {}; });
  ASSERT_TRUE(swapped.result) << swapped.result.error().text();
  EXPECT_TRUE(swapped.removeStage);
  EXPECT_EQ(test::readTestFile(installed + "/which"), "new");
  EXPECT_EQ(test::readTestFile(stage->file(std::string(installerPrevious)) + "/which"), "old");

  {
    // The helper's hold: no removal while it lives.
    auto helper = holdInstallerStage(stage->path());
    ASSERT_TRUE(helper) << helper.error().text();
    auto refused = stage->remove();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(fs::ErrBusy)) << refused.error().text();
    (void)helper->keep();
  }
  ASSERT_TRUE(stage->remove());
  EXPECT_EQ(test::entries(mount.path()), std::vector<std::string>{"Molvex Pelorin.app"});

  // A removal killed after its rename aside: the next settling sweeps it.
  const std::string aside = mount.file(std::string(fs::kRemovingPrefix) + std::string(26, 'q'));
  ASSERT_EQ(::mkdir(aside.c_str(), 0700), 0);
  test::writeTestFile(aside + "/download", "package");
  EXPECT_TRUE(settleInstallerStages(mount.path(), "Molvex Pelorin.app"));
  EXPECT_EQ(test::entries(mount.path()), std::vector<std::string>{"Molvex Pelorin.app"});
}

}  // namespace
}  // namespace molvex::selfupdate
