#include "base/shared_library.h"

#include <dlfcn.h>

namespace molvex {

void* openSharedLibrary(const char* soname) { return ::dlopen(soname, RTLD_NOW | RTLD_LOCAL); }

bool bindSharedFunction(void* library, const char* name, void** entry) {
  // dlsym on a handle also searches what the library depends on.
  *entry = ::dlsym(library, name);
  return *entry != nullptr;
}

}  // namespace molvex
