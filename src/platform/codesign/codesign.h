// The code-signature check of an application bundle by the system's
// signing tool: "--verify", "--deep", "--strict" and the bundle, run from
// an argument vector, judged by its exit status alone. Release builds run
// "/usr/bin/codesign", which this platform does not have, so the check
// refuses here. Test builds run the tool named by MOLVEX_TEST_CODESIGN (a
// recording double whose exit status the test sets), and the same system
// path when it is unset. Safe from any thread; blocks until the tool ends.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace molvex::codesign {

inline constexpr const char* kDefaultTool = "/usr/bin/codesign";

// The tool this build runs.
std::string tool();

// No error: the tool ran and exited with status 0. Errors: the start
// failure, an unsuccessful exit (exitCodeError), or the context's error.
Result<void> verifyBundle(const Context& ctx, const std::string& bundle);

}  // namespace molvex::codesign
