#include "base/server_domain.h"

#ifndef MOLVEX_DEFAULT_DOMAIN
#error "MOLVEX_DEFAULT_DOMAIN is set by the build"
#endif

namespace molvex {

std::string_view defaultServerDomain() { return MOLVEX_DEFAULT_DOMAIN; }

}  // namespace molvex
