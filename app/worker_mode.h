// Worker mode ("--worker <module> --profile <folder>"): one run of a storage
// module without a window, cancelled by SIGINT or SIGTERM.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace molvex::app {

// args: the arguments after "--worker". Call before any other thread exists:
// the signals are blocked here so that only the waiting thread sees them,
// and they stay blocked afterwards (a late one must not turn the run's exit
// status into a death by signal).
Result<void> runWorkerMode(const std::vector<std::string>& args);

}  // namespace molvex::app
