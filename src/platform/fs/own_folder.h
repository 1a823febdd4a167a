// A new folder of the program's own: parent/<prefix><random>, created
// exclusively (mode 0700) through the layer, so nothing that was there
// before, a link included, is ever taken for it. A name already taken is
// drawn again.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace molvex::fs {

// The new folder's path; randomChars lower-case base32 characters follow
// the prefix. Fails with "создание <folder>: <cause>".
[[nodiscard]] Result<std::string> makeOwnFolder(const std::string& parent, std::string_view prefix,
                                                size_t randomChars = 26);

}  // namespace molvex::fs
