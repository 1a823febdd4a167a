// A ZIP entry as the package's byte source, for the readers that take one.
#pragma once

#include "backup/records.h"
#include "zip/zip.h"

namespace molvex::backup::detail {

class EntrySource final : public Reader {
 public:
  explicit EntrySource(zip::EntryReader& entry) : entry_(entry) {}
  Result<size_t> read(char* buf, size_t n) override { return entry_.read(buf, n); }

 private:
  zip::EntryReader& entry_;
};

}  // namespace molvex::backup::detail
