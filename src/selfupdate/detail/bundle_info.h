// The identity check of a bundle's Info.plist over its bytes, apart from
// reading the file, so that it can be driven with any bytes.
#pragma once

#include <string_view>

#include "base/error.h"

namespace molvex::selfupdate::detail {

inline constexpr size_t maxBundleInfoBytes = 65'536;

// bytes: at most maxBundleInfoBytes of the file. Errors: the Info.plist
// sentences (malformed, a key not matching, required keys missing).
Result<void> checkBundleInfo(std::string_view bytes, std::string_view identifier, std::string_view version);

}  // namespace molvex::selfupdate::detail
