#include <unistd.h>

#include <algorithm>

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

Result<void> removeInstallerStage(InstallerStage& stage) { return stage.remove(); }

Result<void> checkInstallerStage(const std::string& folder) {
  fs::FileInfo info = MX_TRY(fs::current().lstat(folder));
  if (info.type != fs::FileType::Folder || info.owner != ::geteuid() || (info.mode & 077) != 0)
    return fail(msg::kStageOwner, ErrorKind::Permission);
  return {};
}

}  // namespace molvex::selfupdate
