// Worker mode ("--worker <module> --profile <folder>"): one run of a storage
// module without a window, cancelled by SIGINT, SIGTERM or SIGHUP.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace molvex::app {

// args: the arguments after "--worker". The process-wide stop handlers
// (platform/stopsignal) turn a signal into the run's cancellation, whatever
// thread receives it; afterwards a late one is taken by the handler too and
// never turns the exit status into a death by signal.
Result<void> runWorkerMode(const std::vector<std::string>& args);

}  // namespace molvex::app
