// libsecret, opened at the first use of a store rather than linked: a
// process that never reads or writes a secret (a worker with nothing set
// up, the update helper) maps neither it nor GLib below it. Compiled
// against the library's own header, so every entry keeps its type.
#pragma once

#include <libsecret/secret.h>

namespace molvex::keychain::detail {

struct LibSecret {
  decltype(&secret_password_lookup_sync) passwordLookup;
  decltype(&secret_password_store_sync) passwordStore;
  decltype(&secret_password_clear_sync) passwordClear;
  decltype(&secret_password_free) passwordFree;
  decltype(&secret_password_lookup_binary_sync) passwordLookupBinary;
  decltype(&secret_password_store_binary_sync) passwordStoreBinary;
  decltype(&secret_value_new) valueNew;
  decltype(&secret_value_get) valueGet;
  decltype(&secret_value_unref) valueUnref;
  decltype(&g_error_free) errorFree;
};

// The library, opened once per process and kept; null when it cannot be
// opened or lacks an entry (the store is then unavailable). Any thread.
const LibSecret* libSecret();

}  // namespace molvex::keychain::detail
