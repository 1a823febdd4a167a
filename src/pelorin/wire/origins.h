// Which web origins the agent trusts: the maker's domain and every host
// under it over https, plus configured origins; and the FGIS root used when
// the configuration names none. Both built-in values are build settings.
// Pure functions, safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"

namespace molvex::pelorin {

// The maker's web domain admitted without configuration (a build setting).
std::string_view makerDomain();
// The FGIS root address used when the configuration names none.
std::string_view builtinFGISRoot();

// A parsed origin, or nothing when it is not an acceptable origin.
std::optional<url::URL> originURL(std::string_view value);
bool allowedOrigin(std::string_view value, const std::vector<std::string>& extra);

}  // namespace molvex::pelorin
