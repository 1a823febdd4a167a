// Address and code checks of the storage settings: the server origin shared
// by the archive connection, the backup profiles and connection checks, and
// the backup key check. The signature services' checks belong to the
// signature package (signature/addresses.h). Pure functions, thread-safe.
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

}  // namespace molvex::storage
