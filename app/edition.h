#pragma once

namespace molvex::app {
// "archive", "backup" or "pelorin".
extern const char* const kBuildEdition;
}  // namespace molvex::app
