/*
 * Completes a typed server name to an https address and returns its authority, or nothing when a
 * check on the address fails.
 */
#include "base/server_domain.h"

#include "base/text.h"

#ifndef MOLVEX_DEFAULT_DOMAIN
#error "MOLVEX_DEFAULT_DOMAIN is set by the build"
#endif

namespace molvex {

std::string_view defaultServerDomain() { return MOLVEX_DEFAULT_DOMAIN; }

std::optional<url::Authority> httpsServerAuthority(std::string_view server) {
  std::string address(server);
  if (address.find("://") == std::string::npos) {
    if (address.find_first_of(".:/[]") == std::string::npos && !equalFoldASCII(address, "localhost"))
      address.append(".").append(defaultServerDomain());
    address = "https://" + address;
  }
  // Bytes from 0x80 up pass this check.
  for (unsigned char c : address)
    if (c <= 0x20 || c == 0x7F) return std::nullopt;
  auto parts = url::split(address);
  if (!parts || !equalFoldASCII(parts->scheme, "https")) return std::nullopt;
  if (parts->hasQuery || parts->hasFragment) return std::nullopt;
  if (parts->path != "" && parts->path != "/") return std::nullopt;
  return url::splitAuthority(parts->authority);
}

}  // namespace molvex
