#include "platform/keychain/detail/libsecret.h"

#include <dlfcn.h>

namespace molvex::keychain::detail {
namespace {

// The soname of the library's current interface.
constexpr const char* kLibrary = "libsecret-1.so.0";

template <class F>
bool bind(void* handle, const char* name, F& entry) {
  entry = reinterpret_cast<F>(::dlsym(handle, name));
  return entry != nullptr;
}

const LibSecret* open() {
  void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  static LibSecret lib;
  // dlsym on the handle also searches what it depends on (GLib's g_error_free).
  const bool ok = bind(handle, "secret_password_lookup_sync", lib.passwordLookup) &&
                  bind(handle, "secret_password_store_sync", lib.passwordStore) &&
                  bind(handle, "secret_password_clear_sync", lib.passwordClear) &&
                  bind(handle, "secret_password_free", lib.passwordFree) &&
                  bind(handle, "secret_password_lookup_binary_sync", lib.passwordLookupBinary) &&
                  bind(handle, "secret_password_store_binary_sync", lib.passwordStoreBinary) &&
                  bind(handle, "secret_value_new", lib.valueNew) && bind(handle, "secret_value_get", lib.valueGet) &&
                  bind(handle, "secret_value_unref", lib.valueUnref) && bind(handle, "g_error_free", lib.errorFree);
  return ok ? &lib : nullptr;
}

}  // namespace

const LibSecret* libSecret() {
  static const LibSecret* const lib = open();
  return lib;
}

}  // namespace molvex::keychain::detail
