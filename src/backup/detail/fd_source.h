// An open file as the package's byte source, and the whole-second form of
// its times.
#pragma once

#include <cstdint>

#include "backup/records.h"
#include "platform/fs/layer.h"

namespace molvex::backup::detail {

class FdSource final : public Reader {
 public:
  explicit FdSource(const fs::Fd& fd) : fd_(fd) {}
  Result<size_t> read(char* buf, size_t n) override { return fs::current().read(fd_, buf, n); }

 private:
  const fs::Fd& fd_;
};

// Nanoseconds since 1970 rounded down to whole seconds.
inline int64_t wholeSeconds(int64_t ns) { return ns / 1'000'000'000 - (ns % 1'000'000'000 < 0 ? 1 : 0); }

}  // namespace molvex::backup::detail
