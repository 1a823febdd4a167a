#include <dlfcn.h>

#include "platform/http/detail/libcurl.h"

namespace molvex::http::detail {
namespace {

// The soname of the library's current interface.
constexpr const char* kLibrary = "libcurl.so.4";

template <class F>
bool bind(void* handle, const char* name, F& entry) {
  entry = reinterpret_cast<F>(::dlsym(handle, name));
  return entry != nullptr;
}

const LibCurl* open() {
  void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  static LibCurl lib;
  const bool ok =
      bind(handle, "curl_global_init", lib.global_init) && bind(handle, "curl_easy_init", lib.easy_init) &&
      bind(handle, "curl_easy_cleanup", lib.easy_cleanup) && bind(handle, "curl_easy_reset", lib.easy_reset) &&
      bind(handle, "curl_easy_setopt", lib.easy_setopt) && bind(handle, "curl_easy_getinfo", lib.easy_getinfo) &&
      bind(handle, "curl_multi_init", lib.multi_init) && bind(handle, "curl_multi_cleanup", lib.multi_cleanup) &&
      bind(handle, "curl_multi_add_handle", lib.multi_add_handle) &&
      bind(handle, "curl_multi_remove_handle", lib.multi_remove_handle) &&
      bind(handle, "curl_multi_setopt", lib.multi_setopt) && bind(handle, "curl_multi_perform", lib.multi_perform) &&
      bind(handle, "curl_multi_poll", lib.multi_poll) && bind(handle, "curl_multi_wakeup", lib.multi_wakeup) &&
      bind(handle, "curl_multi_info_read", lib.multi_info_read) && bind(handle, "curl_share_init", lib.share_init) &&
      bind(handle, "curl_share_cleanup", lib.share_cleanup) && bind(handle, "curl_share_setopt", lib.share_setopt) &&
      bind(handle, "curl_slist_append", lib.slist_append) && bind(handle, "curl_slist_free_all", lib.slist_free_all);
  return ok ? &lib : nullptr;
}

}  // namespace

const LibCurl* libCurl() {
  static const LibCurl* const lib = open();
  return lib;
}

}  // namespace molvex::http::detail
