// The embedded pages as the window shell and the page test host serve them:
// which asset a site path names, and the headers every answer carries.
// Pure functions over read-only data; safe from any thread.
#pragma once

#include <string_view>

#include "platform/assets.h"

namespace molvex::shell {

// Scripts only from the app's own origin; grids inject style elements, so
// styles may be inline. Not an inline variable, as in envelope.h.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
    "form-action 'none'";

// The asset a site path names, or nullptr. The query and fragment are
// dropped and "/" is "/index.html"; nothing else is mapped.
const platform::Asset* resolveAsset(std::string_view sitePath);

// True when the asset is a page (it gets the security policy header).
bool isPage(const platform::Asset& asset);

}  // namespace molvex::shell
