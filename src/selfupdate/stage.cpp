#include <unistd.h>

#include <algorithm>

#include "base/path.h"
#include "base/random.h"
#include "selfupdate/helper.h"
#include "selfupdate/installer.h"
#include "selfupdate/messages.h"

namespace molvex::selfupdate {

bool installerToken(std::string_view token) {
  return token.size() == 26 && std::all_of(token.begin(), token.end(),
                                           [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); });
}

Result<InstallerStage> makeInstallerStage(const std::string& folder) {
  fs::StageOptions options;
  // 26 base32 characters carry 130 random bits.
  options.randomChars = 26;
  options.upperCase = true;
  options.lock = fs::LockMode::Shared;
  options.mode = 0700;
  return fs::Stage::create(folder, installerStagePrefix, options);
}

Result<InstallerStage> holdInstallerStage(const std::string& stage) {
  return fs::Stage::open(stage, fs::LockMode::Shared);
}

Result<InstallerStage> claimInstallerStage(const std::string& stage) {
  return fs::Stage::open(stage, fs::LockMode::Exclusive);
}

Result<void> removeInstallerStage(InstallerStage& stage) {
  auto removed = stage.remove();
  if (removed || !stage || !installerNoExchange(removed.error())) return removed;
  // A file system that renames without flags only: the same rename aside
  // by a plain rename (to a random name nothing else takes), flushed
  // before anything is deleted; then swept like what a kill leaves.
  fs::FileSystem& files = fs::current();
  const std::string folder = path::dir(stage.path());
  const std::string aside = path::join({folder, std::string(fs::kRemovingPrefix) + randomLowerBase32(26)});
  MX_CHECK(files.rename(stage.path(), aside));
  stage.keep().reset();
  MX_CHECK(files.syncFolder(folder));
  (void)fs::sweepStages(folder, fs::kRemovingPrefix);
  return {};
}

Result<void> checkInstallerStage(const std::string& folder) {
  fs::FileInfo info = MX_TRY(fs::current().lstat(folder));
  if (info.type != fs::FileType::Folder || info.owner != ::geteuid() || (info.mode & 077) != 0)
    return fail(msg::kStageOwner, ErrorKind::Permission);
  return {};
}

}  // namespace molvex::selfupdate
