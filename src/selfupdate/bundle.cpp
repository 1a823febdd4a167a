/*
 * Finds the bundle that the running program belongs to and confirms that it is the expected
 * application. The way leads from the executable's resolved path up to the bundle folder and back
 * down: the layout is rebuilt from the bundle and must name the same executable. The bundle's
 * Info.plist is checked in between.
 */
#include <optional>

#include "base/executable.h"
#include "base/path.h"
#include "base/text.h"
#include "selfupdate/installer.h"
#include "selfupdate/messages.h"

namespace molvex::selfupdate {
namespace {

constexpr std::string_view kExecutableName = "MolvexPelorin";

// At least one character must stand before the suffix: "A.app" and "A.APP" pass, ".app" alone does
// not.
bool appName(std::string_view name) { return name.size() > 4 && asciiLower(name.substr(name.size() - 4)) == ".app"; }

// Every symbolic link in path resolved, or nothing.
std::optional<std::string> resolved(const std::string& path) {
  auto r = fs::current().resolve(path);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

Result<InstallerLayout> installationAt(const std::string& bundle) {
  auto info = fs::current().lstat(bundle);
  // lstat does not follow a link, so a symbolic link to a bundle is refused here.
  if (!info || info->type != fs::FileType::Folder || !appName(path::base(bundle)))
    return fail(msg::kNotABundle, ErrorKind::NotFound);
  InstallerLayout layout{bundle, path::join({bundle, "Contents", "MacOS", std::string(kExecutableName)})};
  // An executable that cannot be resolved gives nothing, which equals no path, so it fails here
  // like one reached through a link.
  if (resolved(layout.executable) != layout.executable) return fail(msg::kExecutableMoved, ErrorKind::Invalid);
  // The empty version leaves the two version keys unchecked.
  MX_CHECK(verifyInstallerBundleInfo(bundle, {}));
  return layout;
}

Result<InstallerLayout> installedApplication(const std::string& executable) {
  const std::string macos = path::dir(executable);
  const std::string contents = path::dir(macos);
  if (path::base(executable) != kExecutableName || path::base(macos) != "MacOS" || path::base(contents) != "Contents")
    return fail(msg::kNotFromBundle, ErrorKind::Unsupported);
  InstallerLayout layout = MX_TRY(installationAt(path::dir(contents)));
  if (layout.executable != executable) return fail(msg::kNotFromBundle, ErrorKind::Unsupported);
  return layout;
}

Result<InstallerLayout> currentInstallerLayout() {
  auto executable = runningExecutable();
  if (!executable) return fail(executable.error().withText(msg::kNotFromBundle));
  // Taken as the system names it: absolute, with every link resolved.
  auto real = resolved(*executable);
  if (!real) return fail(msg::kNotFromBundle, ErrorKind::Unsupported);
  return installedApplication(*real);
}

}  // namespace molvex::selfupdate
