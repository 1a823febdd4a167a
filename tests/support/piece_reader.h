// A backup reader over a text in memory that hands out at most `piece`
// bytes a read, so a parser meets its input cut at any point. Header only:
// the backup tests and the fuzz targets share it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "backup/records.h"

namespace molvex::test {

class PieceReader final : public backup::Reader {
 public:
  explicit PieceReader(std::string text, size_t piece = std::numeric_limits<size_t>::max())
      : text_(std::move(text)), piece_(piece) {}
  Result<size_t> read(char* buf, size_t n) override {
    const size_t k = std::min({n, piece_, text_.size() - at_});
    std::memcpy(buf, text_.data() + at_, k);
    at_ += k;
    return k;
  }

 private:
  std::string text_;
  size_t piece_;
  size_t at_ = 0;
};

}  // namespace molvex::test
