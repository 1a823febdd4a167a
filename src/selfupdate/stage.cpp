/*
 * Names, creates, locks and checks the installer's private stage folder; makers and holders share
 * its lock, while a claim needs it exclusively.
 */
#include <unistd.h>

#include "selfupdate/helper.h"
#include "selfupdate/installer.h"
#include "selfupdate/messages.h"

namespace molvex::selfupdate {

fs::StageName installerStageName() {
  return {.prefix = std::string(installerStagePrefix), .randomChars = 26, .chars = fs::NameChars::UpperBase32};
}

// The token is the stage name without its prefix, so it must be 26 characters of the same
// alphabet.
bool installerToken(std::string_view token) {
  return fs::hasShape(std::string(installerStagePrefix).append(token), installerStageName());
}

Result<InstallerStage> makeInstallerStage(const std::string& folder) {
  return fs::Stage::create(folder, {.name = installerStageName(), .lock = fs::LockMode::Shared, .mode = 0700});
}

Result<InstallerStage> holdInstallerStage(const std::string& stage) {
  return fs::Stage::open(stage, fs::LockMode::Shared);
}

Result<InstallerStage> claimInstallerStage(const std::string& stage) {
  return fs::Stage::open(stage, fs::LockMode::Exclusive);
}

// lstat doesn't follow a symbolic link, so a link fails the folder test. Mode 0700 passes; 0750
// leaves 050 under the mask and is refused.
Result<void> checkInstallerStage(const std::string& folder) {
  fs::FileInfo info = MX_TRY(fs::current().lstat(folder));
  if (info.type != fs::FileType::Folder || info.owner != ::geteuid() || (info.mode & 077) != 0)
    return fail(msg::kStageOwner, ErrorKind::Permission);
  return {};
}

}  // namespace molvex::selfupdate
