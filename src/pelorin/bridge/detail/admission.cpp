/*
 * Admits a request only if it passes every check in turn, from the peer's address to the web
 * origin.
 */
#include "pelorin/bridge/detail/admission.h"

#include "base/text.h"
#include "pelorin/wire/transport.h"

namespace molvex::pelorin {

bool admitUpgrade(const detail::UpgradeRequest& req, std::string_view listenerPort,
                  const std::vector<std::string>& extraOrigins) {
  auto remote = url::splitHostPort(req.remoteAddress);
  if (!remote || !url::isLoopbackIP(remote->host)) return false;
  // A missing or repeated Host is refused, so there is never a choice between two values.
  if (req.hosts.size() != 1) return false;
  auto host = url::splitHostPort(req.hosts[0]);
  if (!host || !loopbackHost(host->host) || host->port != listenerPort) return false;
  if (req.target != "/") return false;
  if (req.origins.size() != 1) return false;
  return allowedOrigin(req.origins[0], extraOrigins);
}

}  // namespace molvex::pelorin
