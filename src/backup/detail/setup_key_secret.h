// The setup-key reader under a given decryption key: the build's own key
// in decodeConfigKey, any key (or none) in the tests.
#pragma once

#include <string_view>

#include "backup/setup_key.h"

namespace molvex::backup::detail {

// An empty secret is a build without the key.
[[nodiscard]] Result<ConfigKey> decodeConfigKeyWith(std::string_view secret, std::string_view text);

}  // namespace molvex::backup::detail
