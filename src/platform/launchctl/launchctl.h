// The launchctl command: a command runner (platform/command) named by its
// path. Tests build it with the path of a fake command.
#pragma once

#include <memory>
#include <string>

#include "platform/command/command.h"

namespace molvex::launchctl {

inline constexpr const char* kDefaultPath = "/bin/launchctl";

using Runner = command::Runner;

// path must be absolute; it is never looked up in PATH.
std::shared_ptr<const Runner> newRunner(std::string path = kDefaultPath);

}  // namespace molvex::launchctl
