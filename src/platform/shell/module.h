// The window module: the shell's implementation over GTK and WebKitGTK,
// built as a shared module of the same build that lives beside the
// executable. Its one entry point is a factory of C linkage whose name
// carries a digest of the names the module takes from the executable, of
// the build's identity (compiler, build type, flags, test hooks,
// sanitizers) and of the headers both sides share; the build generates it
// (MOLVEX_SHELL_FACTORY_NAME in platform/shell/entry_name.h), so a module of
// another build is refused, never called. Before it is opened, its file is
// checked to its last byte against the SHA-256 of the module the executable
// was linked with, which the build compiles into the loader once the module
// links (module_file.h, digest.cmake). The module binds everything
// else of the program to the executable that opens it, which exports those
// names; the build checks that it does, and that the module defines no
// object of the program (boundary.cmake).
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

// The module's factory behind the entry point: defined in the module, not
// exported by it.
extern "C" void molvex_shell_factory(molvex::shell::AppOptions* options,
                                     molvex::Result<std::unique_ptr<molvex::shell::Application>>* out);
