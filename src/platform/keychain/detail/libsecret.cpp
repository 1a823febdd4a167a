/*
 * Loads libsecret at run time and collects the functions the password store calls in one table.
 * The outcome of the first call is kept, failure included: a library installed later is found only
 * by a new process.
 */
#include "platform/keychain/detail/libsecret.h"

#include "base/shared_library.h"

namespace molvex::keychain::detail {
namespace {

// The soname of the library's current interface.
constexpr const char* kLibrary = "libsecret-1.so.0";

const LibSecret* open() {
  void* handle = openSharedLibrary(kLibrary);
  if (!handle) return nullptr;
  // Static, so the pointer handed out stays valid after the return.
  static LibSecret lib;
  // g_error_free is GLib's, found through libsecret.
  const bool ok = bindSharedFunction(handle, "secret_password_lookup_sync", lib.passwordLookup) &&
                  bindSharedFunction(handle, "secret_password_store_sync", lib.passwordStore) &&
                  bindSharedFunction(handle, "secret_password_clear_sync", lib.passwordClear) &&
                  bindSharedFunction(handle, "secret_password_free", lib.passwordFree) &&
                  bindSharedFunction(handle, "secret_password_lookup_binary_sync", lib.passwordLookupBinary) &&
                  bindSharedFunction(handle, "secret_password_store_binary_sync", lib.passwordStoreBinary) &&
                  bindSharedFunction(handle, "secret_value_new", lib.valueNew) &&
                  bindSharedFunction(handle, "secret_value_get", lib.valueGet) &&
                  bindSharedFunction(handle, "secret_value_unref", lib.valueUnref) &&
                  bindSharedFunction(handle, "g_error_free", lib.errorFree);
  // All or nothing: the first missing entry stops the chain, and the partly filled table is never
  // handed out.
  return ok ? &lib : nullptr;
}

}  // namespace

const LibSecret* libSecret() {
  // Concurrent first callers wait here until one of them has finished open().
  static const LibSecret* const lib = open();
  return lib;
}

}  // namespace molvex::keychain::detail
