// Stand-in for the issue journal: until issues exist, the journal holds only
// export records. Functions only; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "archive/store.h"

namespace molvex::archive::detail {

// Whether a journal file is valid under its name.
bool validEvent(std::string_view fileName, const Event& e);

}  // namespace molvex::archive::detail
