// The window module's file judged by its own headers before the dynamic
// loader maps it: the loader maps each segment from the file, and a page
// it maps past the file's end faults (SIGBUS) at the first touch instead of
// failing the open. Stateless; safe from any thread.
#pragma once

#include <string>

#include "base/error.h"

namespace molvex::shell {

// The file at path is a shared object of this machine's ELF form (64-bit,
// this byte order and processor) whose program headers and every segment
// with file contents lie inside the file. Errors: the open, stat and read
// errors, and the reason in words ("файл обрезан" and the like).
[[nodiscard]] Result<void> checkModuleFile(const std::string& path);

}  // namespace molvex::shell
