// The laboratory servers' default domain, appended to a bare server name
// that has no dot. One build setting (MOLVEX_DEFAULT_DOMAIN) read here only.
#pragma once

#include <string_view>

namespace molvex {

std::string_view defaultServerDomain();

}  // namespace molvex
