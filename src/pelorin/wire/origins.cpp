/*
 * Parses text into an origin and tests it against the built-in domain, then the extra entries,
 * passing both sides through originURL so that a malformed entry matches nothing.
 */
#include "pelorin/wire/origins.h"

#include "base/text.h"
#include "pelorin/wire/transport.h"

#ifndef MOLVEX_MAKER_DOMAIN
#define MOLVEX_MAKER_DOMAIN "molvex.example"
#endif
#ifndef MOLVEX_FGIS_ROOT
#define MOLVEX_FGIS_ROOT "https://fgis.example/"
#endif

namespace molvex::pelorin {

std::string_view makerDomain() { return MOLVEX_MAKER_DOMAIN; }
std::string_view builtinFGISRoot() { return MOLVEX_FGIS_ROOT; }

std::optional<url::URL> originURL(std::string_view value) {
  auto u = url::parse(trimSpace(value));
  if (!u || u->hostname().empty() || u->hasUser || !u->opaque.empty() || !u->rawQuery.empty() || u->forceQuery ||
      u->hasFragment || !u->rawPath.empty() || (u->path != "" && u->path != "/"))
    return std::nullopt;
  if (u->scheme == "https" || (u->scheme == "http" && loopbackHost(u->hostname()))) return std::move(*u);
  return std::nullopt;
}

bool allowedOrigin(std::string_view value, const std::vector<std::string>& extra) {
  auto u = originURL(value);
  if (!u) return false;
  if (u->scheme == "https") {
    std::string host = asciiLower(u->hostname());
    std::string domain(makerDomain());
    // The added dot keeps the match on a label border: with the default domain, a.molvex.example
    // passes and amolvex.example does not. Only the host is lowered, so the build setting must be
    // in lower case.
    if (host == domain || (host.size() > domain.size() && host.ends_with("." + domain))) return true;
  }
  for (const auto& e : extra) {
    auto x = originURL(e);
    // host includes the port, so an entry with :8443 does not admit the same name without it.
    if (x && x->scheme == u->scheme && equalFoldASCII(x->host, u->host)) return true;
  }
  return false;
}

}  // namespace molvex::pelorin
