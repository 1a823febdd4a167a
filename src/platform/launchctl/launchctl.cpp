/*
 * Hands the path over to the general command runner unchanged.
 */
#include "platform/launchctl/launchctl.h"

namespace molvex::launchctl {

std::shared_ptr<const Runner> newRunner(std::string path) { return command::newRunner(std::move(path)); }

}  // namespace molvex::launchctl
