// Shared by the fuzz targets: a failed check that libFuzzer reports as a
// crash, a watch on the heap that fails an input whose reading holds more
// live bytes than the reader's limit, and a private scratch folder for the
// readers that take a path.
#pragma once

#include <sanitizer/allocator_interface.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace molvex::fuzz {

[[noreturn]] inline void die(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %s\n%.*s\n", what, static_cast<int>(std::min<size_t>(detail.size(), 4096)),
               detail.data());
  std::abort();
}

inline std::string_view text(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// Code points of valid UTF-8 (bytes of anything else count one each).
inline size_t characters(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

namespace detail {
inline std::atomic<int64_t> live{0};
inline std::atomic<int64_t> peak{0};
inline void onMalloc(const volatile void*, size_t size) {
  int64_t now = live.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed) + static_cast<int64_t>(size);
  int64_t p = peak.load(std::memory_order_relaxed);
  while (now > p && !peak.compare_exchange_weak(p, now, std::memory_order_relaxed)) {
  }
}
inline void onFree(const volatile void* ptr) {
  if (ptr == nullptr || !__sanitizer_get_ownership(const_cast<const void*>(ptr))) return;
  live.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(ptr))),
                 std::memory_order_relaxed);
}
inline const bool hooked = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
}  // namespace detail

// Fails when, between its start and check(), the live heap grew by more than
// limit bytes at any moment: a reader must not allocate for what an input
// merely claims.
class HeapWatch {
 public:
  explicit HeapWatch(size_t limit) : limit_(static_cast<int64_t>(limit)) {
    if (!detail::hooked) die("the allocator hooks are not installed");
    start_ = detail::live.load();
    detail::peak.store(start_);
  }
  void check(const char* what) const {
    const int64_t grown = detail::peak.load() - start_;
    if (grown > limit_) {
      die(what, "live heap grew by " + std::to_string(grown) + " bytes, limit " + std::to_string(limit_));
    }
  }

 private:
  int64_t limit_;
  int64_t start_ = 0;
};

// A folder of this process's own, removed when it ends (the name outlives
// every static, since the removal runs at exit).
inline const std::string& scratch() {
  static const std::string& dir = *[] {
    // Memory-backed where there is one: some readers flush what they write.
    std::error_code ec;
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                                               : std::filesystem::temp_directory_path();
    auto* tmpl = new std::string((base / "molvex-fuzz-XXXXXX").string());
    if (::mkdtemp(tmpl->data()) == nullptr) die("mkdtemp failed");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch(), ignored);
    });
    return tmpl;
  }();
  return dir;
}

inline void writeFile(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) die("cannot write", path);
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) die("short write", path);
  std::fclose(f);
}

// The input cut at its first NUL byte: the part before and the part after
// (seeds of two-part targets join their parts with one NUL).
inline std::pair<std::string_view, std::string_view> split(std::string_view in) {
  size_t at = in.find('\0');
  if (at == std::string_view::npos) return {in, {}};
  return {in.substr(0, at), in.substr(at + 1)};
}

}  // namespace molvex::fuzz
