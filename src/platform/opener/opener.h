// Shows a folder in the desktop's file manager. The production opener runs
// "xdg-open" with the folder as its one argument and waits for it; tests use
// the recording opener of tests/fakes. Safe to call from any thread; blocks
// until the helper program ends.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace molvex::opener {

class Opener {
 public:
  virtual ~Opener() = default;
  // A start failure or an unsuccessful exit is the error.
  virtual Result<void> openFolder(const Context& ctx, const std::string& folder) = 0;
};

// program is the helper to run; "xdg-open" is looked up in PATH.
std::shared_ptr<Opener> newXdgOpener(std::string program = "xdg-open");

}  // namespace molvex::opener
