// The collision index of one run: whether two server paths would land on
// the same local file on a file system that ignores letter case or Unicode
// form. Each path's key is SHA-256 of NFC, full case folding, NFC again;
// at most 65,536 keys are held in memory, more go to the scratch file as
// sorted runs that check() merges through a heap. Belongs to one thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sha256.h"
#include "base/text.h"
#include "platform/fs/layer.h"

namespace molvex::backup {

inline constexpr size_t kIndexKeysInMemory = 65'536;

class PathIndex {
 public:
  using Key = std::array<uint8_t, 32>;
  static Key keyOf(std::string_view serverPath);

  // keyOf in room of its own, reused from one path to the next.
  class Keys {
   public:
    Key of(std::string_view serverPath);

   private:
    Sha256 hash_;
    FoldedForm folded_;
  };

  // file: an open read-write scratch file, positioned at its end.
  explicit PathIndex(fs::Fd file);
  ~PathIndex();
  PathIndex(const PathIndex&) = delete;
  PathIndex& operator=(const PathIndex&) = delete;

  [[nodiscard]] Result<void> add(std::string_view serverPath);
  // The keys in memory as one sorted run.
  [[nodiscard]] Result<void> flush();
  // After the whole list: every run against every other.
  [[nodiscard]] Result<void> check(const Context& ctx);

  size_t runs() const { return runs_.size(); }
  // Whether the last check merged runs.
  bool merged() const { return merged_; }

 private:
  struct Run;
  fs::Fd file_;
  uint64_t offset_ = 0;
  std::vector<Key> keys_;
  Keys keyer_;
  std::vector<std::unique_ptr<Run>> runs_;
  bool merged_ = false;
};

}  // namespace molvex::backup
