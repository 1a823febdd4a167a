#include <unistd.h>

#include <algorithm>

#include "base/path.h"
#include "base/random.h"
#include "selfupdate/installer.h"
#include "selfupdate/messages.h"

namespace molvex::selfupdate {

bool installerToken(std::string_view token) {
  return token.size() == 26 && std::all_of(token.begin(), token.end(),
                                           [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); });
}

Result<std::string> makeInstallerStage(const std::string& folder) {
  // 16 random bytes give 26 base32 characters.
  const std::string stage = path::join({folder, std::string(installerStagePrefix) + randomBase32(16)});
  MX_CHECK(fs::current().makeFolder(stage, 0700));
  return stage;
}

Result<void> checkInstallerStage(const std::string& folder) {
  fs::FileInfo info = MX_TRY(fs::current().lstat(folder));
  if (info.type != fs::FileType::Folder || info.owner != ::geteuid() || (info.mode & 077) != 0)
    return fail(msg::kStageOwner, ErrorKind::Permission);
  return {};
}

}  // namespace molvex::selfupdate
