// The program's start-up in the order its editions need: update helper,
// worker mode, or the window with the edition's service until the user
// quits. Called once from main on the main thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace molvex::app {

// args: the program arguments after the program name.
Result<void> run(const std::string& editionName, const std::vector<std::string>& args);

}  // namespace molvex::app
