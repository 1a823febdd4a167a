// The laboratory servers' default domain, appended to a bare server name
// that has no dot. One build setting (MOLVEX_DEFAULT_DOMAIN) read here only.
#pragma once

#include <optional>
#include <string_view>

#include "base/url.h"

namespace molvex {

std::string_view defaultServerDomain();

// The host and port of a laboratory server's https address as the user
// types it (the origin is "https://" + originKey()): a bare name without a
// dot gets the default domain, a value without a scheme gets https. Nothing
// when it is not an https address with at most "/" for a path, or holds
// white space, a control character, a query (even a bare "?") or a
// fragment. The authority is kept as written.
std::optional<url::Authority> httpsServerAuthority(std::string_view server);

}  // namespace molvex
