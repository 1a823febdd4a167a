/*
 * Maps site paths to embedded assets, so "/?a=1#b" loses its tail, becomes "/" and finds
 * "/index.html"; isPage tells pages from other assets.
 */
#include "platform/shell/pages.h"

namespace molvex::shell {

const platform::Asset* resolveAsset(std::string_view sitePath) {
  if (auto cut = sitePath.find_first_of("?#"); cut != std::string_view::npos) sitePath = sitePath.substr(0, cut);
  if (sitePath == "/") sitePath = "/index.html";
  return platform::findAsset(sitePath);
}

bool isPage(const platform::Asset& asset) { return asset.mimeType.starts_with("text/html"); }

}  // namespace molvex::shell
