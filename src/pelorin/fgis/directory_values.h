// Small validators of values from the page, the laboratory server and
// FGIS, shared by the FGIS operations. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"

namespace molvex::pelorin {

// False for absent, null, false, zero (a number or a number text), "", "0",
// {} and []; true for everything else ("00" and "false" included).
bool directoryTruthy(const json::Value* value);

// An id in 1..2147483647: a JSON integer, or a text or number text of 1 to
// 10 digits without sign or leading zero.
std::optional<int32_t> directoryPositiveID(const json::Value* value);

// The value when it is a text of 8 to 80 letters, digits, "_" or "-"; else "".
std::string directoryRequestID(const json::Value* value);

}  // namespace molvex::pelorin
