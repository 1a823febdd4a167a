// Background problems that have no caller to return to (scheduler, agent
// rebinding) go to standard error as "date time description: cause".
#pragma once

#include <string_view>

#include "base/error.h"

namespace molvex {

void logProblem(std::string_view description, const Error& cause);
void logLine(std::string_view line);

}  // namespace molvex
