// Who may open the bridge: the loopback peer, the Host header against DNS
// rebinding, the path, and the web origin (the maker's domain and every
// host under it over https, plus configured origins). Pure functions, safe
// on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelorin/bridge/detail/ws_server.h"
#include "base/url.h"

namespace molvex::pelorin {

// The maker's web domain admitted without configuration (a build setting).
std::string_view makerDomain();
// The FGIS root address used when the configuration names none.
std::string_view builtinFGISRoot();

// A parsed origin, or nothing when it is not an acceptable origin.
std::optional<url::URL> originURL(std::string_view value);
bool allowedOrigin(std::string_view value, const std::vector<std::string>& extra);

// The whole admission of one request on a listener with the given port.
bool admitUpgrade(const detail::UpgradeRequest& req, std::string_view listenerPort,
                  const std::vector<std::string>& extraOrigins);

}  // namespace molvex::pelorin
