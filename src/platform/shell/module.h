// The window module: the shell's implementation over GTK and WebKitGTK,
// built as a shared module of the same build that lives beside the
// executable. Its one entry point is a factory of C linkage whose name
// carries a digest of the face both sides were built against
// (MOLVEX_SHELL_FACTORY, set by the build), so a module of another build is
// never called. The module resolves everything else of the program from the
// executable that opens it.
#pragma once

#include <memory>

#include "base/error.h"
#include "platform/shell/shell.h"

namespace molvex::shell {

// The module's file name, looked for in the executable's folder.
inline constexpr const char* kModuleFile = "MolvexShell.so";

// What the factory does: Application::create's work once the module is open.
// Writes its outcome to *out; never throws.
using ModuleFactory = void (*)(AppOptions* options, Result<std::unique_ptr<Application>>* out);

}  // namespace molvex::shell

#define MOLVEX_SHELL_STRINGIFY2(x) #x
#define MOLVEX_SHELL_STRINGIFY(x) MOLVEX_SHELL_STRINGIFY2(x)
// The factory's symbol name, for dlsym.
#define MOLVEX_SHELL_FACTORY_NAME MOLVEX_SHELL_STRINGIFY(MOLVEX_SHELL_FACTORY)
