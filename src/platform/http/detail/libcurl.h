// libcurl, opened when the first client is made rather than linked: a
// process that sends no request (a worker with nothing set up, the update
// helper's command line) maps neither it nor the two dozen libraries below
// it, and one that does opens them after main has taken the stop signals.
// client.cpp calls the library by its own names, which this header maps
// onto the opened entries; each keeps its declared type.
#pragma once

// The type checks are macros over the same names.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

namespace molvex::http::detail {

struct LibCurl {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// The library, opened once per process and kept; null when it cannot be
// opened or lacks an entry. Any thread.
const LibCurl* libCurl();

// The opened library: only once libCurl() has answered with it.
#ifdef MOLVEX_TEST_BUILD
const LibCurl& curl();

// Puts another table in place of the opened library's for its lifetime,
// for a test that stands in for a library which refuses some options. The
// table must outlive the scope; scopes nest, on one thread at a time.
class ScopedLibCurl {
 public:
  explicit ScopedLibCurl(const LibCurl& replacement);
  ~ScopedLibCurl();
  ScopedLibCurl(const ScopedLibCurl&) = delete;
  ScopedLibCurl& operator=(const ScopedLibCurl&) = delete;

 private:
  const LibCurl* previous_;
};
#else
inline const LibCurl& curl() { return *libCurl(); }
#endif

}  // namespace molvex::http::detail

// curl.h's own forms of these four only count their arguments.
#undef curl_easy_setopt
#undef curl_easy_getinfo
#undef curl_multi_setopt
#undef curl_share_setopt
#define curl_global_init (::molvex::http::detail::curl().global_init)
#define curl_easy_init (::molvex::http::detail::curl().easy_init)
#define curl_easy_cleanup (::molvex::http::detail::curl().easy_cleanup)
#define curl_easy_reset (::molvex::http::detail::curl().easy_reset)
#define curl_easy_setopt (::molvex::http::detail::curl().easy_setopt)
#define curl_easy_getinfo (::molvex::http::detail::curl().easy_getinfo)
#define curl_multi_init (::molvex::http::detail::curl().multi_init)
#define curl_multi_cleanup (::molvex::http::detail::curl().multi_cleanup)
#define curl_multi_add_handle (::molvex::http::detail::curl().multi_add_handle)
#define curl_multi_remove_handle (::molvex::http::detail::curl().multi_remove_handle)
#define curl_multi_setopt (::molvex::http::detail::curl().multi_setopt)
#define curl_multi_perform (::molvex::http::detail::curl().multi_perform)
#define curl_multi_poll (::molvex::http::detail::curl().multi_poll)
#define curl_multi_wakeup (::molvex::http::detail::curl().multi_wakeup)
#define curl_multi_info_read (::molvex::http::detail::curl().multi_info_read)
#define curl_share_init (::molvex::http::detail::curl().share_init)
#define curl_share_cleanup (::molvex::http::detail::curl().share_cleanup)
#define curl_share_setopt (::molvex::http::detail::curl().share_setopt)
#define curl_slist_append (::molvex::http::detail::curl().slist_append)
#define curl_slist_free_all (::molvex::http::detail::curl().slist_free_all)
