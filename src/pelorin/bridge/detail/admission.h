// Who may open the bridge: the loopback peer, the Host header against DNS
// rebinding, the path, and the web origin (wire/origins.h). Pure functions,
// safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelorin/bridge/detail/ws_server.h"
#include "pelorin/wire/origins.h"
#include "base/url.h"

namespace molvex::pelorin {

// The whole admission of one request on a listener with the given port.
bool admitUpgrade(const detail::UpgradeRequest& req, std::string_view listenerPort,
                  const std::vector<std::string>& extraOrigins);

}  // namespace molvex::pelorin
