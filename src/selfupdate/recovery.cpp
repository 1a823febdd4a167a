#include <algorithm>
#include <cerrno>

#include "base/path.h"
#include "platform/fs/layer.h"
#include "selfupdate/helper.h"

namespace molvex::selfupdate {
namespace {

// The bundle name a package brings.
constexpr std::string_view kUsualBundle = "Molvex Pelorin.app";

}  // namespace

Result<bool> putBackInstallation(const std::string& folder, std::string_view target) {
  fs::FileSystem& files = fs::current();
  const std::string installed = path::join({folder, std::string(target)});
  if (auto seen = files.lstat(installed); seen || seen.error().sysErrno() != ENOENT) return false;
  std::vector<std::string> names = MX_TRY(files.list(folder));
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!name.starts_with(installerStagePrefix) ||
        !installerToken(std::string_view(name).substr(installerStagePrefix.size())))
      continue;
    const std::string stage = path::join({folder, name});
    if (!checkInstallerStage(stage)) continue;
    // Between two renames of a swap or of a rollback "previous" holds the
    // bundle that stood in place before; a candidate is never put there.
    const std::string previous = path::join({stage, std::string(installerPrevious)});
    auto info = files.lstat(previous);
    if (!info || info->type != fs::FileType::Folder || !verifyInstallerBundleInfo(previous, "")) continue;
    MX_CHECK(files.rename(previous, installed));
    MX_CHECK(flushInstallerFolders({installed, previous}));
    return true;
  }
  return false;
}

Result<bool> recoverInstallation(const std::string& folder, std::string_view target) {
  // An installed bundle in place, the usual case, costs one look and no lock.
  if (auto seen = fs::current().lstat(path::join({folder, std::string(target)}));
      seen || seen.error().sysErrno() != ENOENT)
    return false;
  auto lock = lockInstallation(folder);
  if (!lock) return false;
  return putBackInstallation(folder, target);
}

void recoverInstallationsBesideRunning() {
  auto layout = currentInstallerLayout();
  if (!layout) return;
  const std::string folder = path::dir(layout->bundle);
  for (const std::string& target : {path::base(layout->bundle), std::string(kUsualBundle)}) {
    (void)recoverInstallation(folder, target);
  }
}

}  // namespace molvex::selfupdate
