// Address and code checks of the storage settings: the server origin shared
// by the archive connection, the backup profiles and connection checks; the
// backup key check; and the signature service addresses and codes (checks
// that the signature provider shares). Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace molvex::storage {

// "https://" + lower-case host [+ ":" + port]; path, query and fragment
// dropped; empty stays empty. Any refusal: msg::kServerOrigin.
Result<std::string> serverOrigin(std::string_view value);

// The backup access code for a server: a 64-digit hexadecimal key as it is,
// or the code inside a configuration key of the same server.
Result<std::string> backupAccessCode(std::string_view server, std::string_view value);

// Time-stamp service: absolute http(s) with a host, no user info, no "#", no
// white space; printed back in canonical form. Empty stays empty.
Result<std::string> normalizeTSAURL(std::string_view value);
// Enhancement service: at most 2,048 bytes, https with a host, no user info,
// no query (not even "?"), no "#", no white space.
Result<std::string> normalizeEnhanceURL(std::string_view value);
// Trimmed, at most limit bytes of characters 33 to 126; empty allowed.
Result<std::string> normalizeAccessCode(std::string_view value, size_t limit);
inline Result<std::string> normalizeEnhanceAccessCode(std::string_view value) {
  return normalizeAccessCode(value, 256);
}

}  // namespace molvex::storage
