/*
 * Opens libcurl at run time and fills one table with its entry points, which the header's macros
 * send the curl_ calls through. The first libCurl() call runs open() and keeps its answer, table
 * or null. In a test build curl() prefers the table a ScopedLibCurl has put in place; without one
 * it dereferences libCurl()'s answer, which must not be null by then.
 */
#include "platform/http/detail/libcurl.h"

#include <atomic>

#include "base/shared_library.h"

namespace molvex::http::detail {
namespace {

// The soname of the library's current interface.
constexpr const char* kLibrary = "libcurl.so.4";

const LibCurl* open() {
  void* handle = openSharedLibrary(kLibrary);
  if (!handle) return nullptr;
  static LibCurl lib;
  // The chain stops at the first entry that fails to bind, so one missing name, say
  // curl_multi_wakeup, makes the whole library count as absent.
  const bool ok = bindSharedFunction(handle, "curl_global_init", lib.global_init) &&
                  bindSharedFunction(handle, "curl_easy_init", lib.easy_init) &&
                  bindSharedFunction(handle, "curl_easy_cleanup", lib.easy_cleanup) &&
                  bindSharedFunction(handle, "curl_easy_reset", lib.easy_reset) &&
                  bindSharedFunction(handle, "curl_easy_setopt", lib.easy_setopt) &&
                  bindSharedFunction(handle, "curl_easy_getinfo", lib.easy_getinfo) &&
                  bindSharedFunction(handle, "curl_multi_init", lib.multi_init) &&
                  bindSharedFunction(handle, "curl_multi_cleanup", lib.multi_cleanup) &&
                  bindSharedFunction(handle, "curl_multi_add_handle", lib.multi_add_handle) &&
                  bindSharedFunction(handle, "curl_multi_remove_handle", lib.multi_remove_handle) &&
                  bindSharedFunction(handle, "curl_multi_setopt", lib.multi_setopt) &&
                  bindSharedFunction(handle, "curl_multi_perform", lib.multi_perform) &&
                  bindSharedFunction(handle, "curl_multi_poll", lib.multi_poll) &&
                  bindSharedFunction(handle, "curl_multi_wakeup", lib.multi_wakeup) &&
                  bindSharedFunction(handle, "curl_multi_info_read", lib.multi_info_read) &&
                  bindSharedFunction(handle, "curl_share_init", lib.share_init) &&
                  bindSharedFunction(handle, "curl_share_cleanup", lib.share_cleanup) &&
                  bindSharedFunction(handle, "curl_share_setopt", lib.share_setopt) &&
                  bindSharedFunction(handle, "curl_slist_append", lib.slist_append) &&
                  bindSharedFunction(handle, "curl_slist_free_all", lib.slist_free_all);
  return ok ? &lib : nullptr;
}

}  // namespace

const LibCurl* libCurl() {
  // Concurrent first callers wait for a single open(); a failure is kept too and not tried again.
  static const LibCurl* const lib = open();
  return lib;
}

#ifdef MOLVEX_TEST_BUILD
namespace {
std::atomic<const LibCurl*> gReplacement{nullptr};
}  // namespace

const LibCurl& curl() {
  // Acquire pairs with the exchange below, so a thread that sees the pointer also sees the table
  // filled before it.
  const LibCurl* replacement = gReplacement.load(std::memory_order_acquire);
  return replacement != nullptr ? *replacement : *libCurl();
}

ScopedLibCurl::ScopedLibCurl(const LibCurl& replacement) : previous_(gReplacement.exchange(&replacement)) {}

// Scopes must end in reverse order: with B inside A, B puts back A, then A puts back null.
ScopedLibCurl::~ScopedLibCurl() { gReplacement.store(previous_); }
#endif

}  // namespace molvex::http::detail
