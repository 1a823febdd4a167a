// The addresses and codes of the signature services, checked the same way
// when the settings are saved and when a signature is made or enhanced. Pure
// functions, thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace molvex::signature {

// The byte limits of the access codes, by the service they go to.
inline constexpr size_t kCryptoServerCodeLimit = 256;
inline constexpr size_t kArchiveServerCodeLimit = 4096;

// Time-stamp service: absolute http(s) with a host, no user info, no "#", no
// white space; printed back with the scheme in lower case and the rest as
// parsed. Empty stays empty; any length.
Result<std::string> NormalizeTSAURL(std::string_view value);
// Enhancement service: at most 2,048 bytes, https with a host, no user info,
// no query (not even "?"), no "#", no white space.
Result<std::string> NormalizeEnhanceURL(std::string_view value);
// Trimmed, at most limit bytes of characters 33 to 126; empty allowed.
Result<std::string> normalizeAccessCode(std::string_view value, size_t limit);
// The CryptoServer's code.
Result<std::string> NormalizeEnhanceAccessCode(std::string_view value);

}  // namespace molvex::signature
