// The last step of signing: the staged signature copied to its target.
#pragma once

#include <string>

#include "base/error.h"

namespace molvex::signature::detail {

// The folder beside the target the tool writes into.
inline constexpr const char* kStagingPrefix = ".molvex-crypto-";

// Creates destination exclusively (0600, never through a link) with the
// bytes of source, flushed to disk; when the write, flush or close fails the
// destination is removed again. An existing destination is left alone.
Result<void> publishSignature(const std::string& source, const std::string& destination);

}  // namespace molvex::signature::detail
