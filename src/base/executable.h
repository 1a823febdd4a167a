// The running program's own file: absolute, every symbolic link resolved.
// The one place that asks the system; test builds can point it elsewhere.
// Safe to call from any thread.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace molvex {

// Errors: a system error when the file cannot be named (it was removed or
// replaced since the start, or its path is too long).
Result<std::string> runningExecutable();

#ifdef MOLVEX_TEST_BUILD
// Replaces the answer for tests; an empty function restores the system's.
void setRunningExecutableForTest(std::function<Result<std::string>()> reader);
#endif

}  // namespace molvex
