// System libraries opened when first needed instead of linked, so that a
// process that never uses one never maps it (nor what it depends on).
// Safe from any thread.
#pragma once

namespace molvex {

// Opens the library by its soname with every symbol bound at once, kept
// for the rest of the process; null when it cannot be opened.
void* openSharedLibrary(const char* soname);

// Points entry at the library's function of that name (or at one of the
// libraries it depends on); false when there is none.
bool bindSharedFunction(void* library, const char* name, void** entry);

template <class F>
bool bindSharedFunction(void* library, const char* name, F& entry) {
  void* found = nullptr;
  if (!bindSharedFunction(library, name, &found)) return false;
  entry = reinterpret_cast<F>(found);
  return true;
}

}  // namespace molvex
