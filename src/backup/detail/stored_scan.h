// What a pack download does with the stored entries of its ZIP as they
// pass (see zip::StoredWalk for what is followed and what ends the walk).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backup/pack_install.h"
#include "base/sha256.h"
#include "platform/fs/root.h"
#include "zip/stored_walk.h"

namespace molvex::backup::detail {

// Each stored entry's CRC-32 and SHA-256.
class StoredScan final : public zip::StoredWalk {
 public:
  // The stored entries seen whole so far, in stream order.
  const std::vector<SeenEntry>& entries() const { return entries_; }

 private:
  void begin(const zip::StoredSpan& entry) override;
  void content(std::string_view bytes) override;
  void end() override;

  SeenEntry current_;
  Sha256 sha_;
  uint32_t crc_ = 0;
  std::vector<SeenEntry> entries_;
};

// The content of each large stored entry written as it arrives into a file
// without a name in the copy root, and handed to the disk a step at a time,
// so that installing it later only links, times and flushes it. A failing write
// drops that file: the installation then copies the entry itself.
class StoredPrestage final : public zip::StoredWalk {
 public:
  StoredPrestage(const fs::Root& root, uint64_t minSize) : root_(root), minSize_(minSize) {}
  // The files written whole so far, in stream order.
  std::vector<PrestagedEntry> take() { return std::move(done_); }

 private:
  void begin(const zip::StoredSpan& entry) override;
  void content(std::string_view bytes) override;
  void end() override;

  const fs::Root& root_;
  uint64_t minSize_;
  PrestagedEntry current_;
  uint64_t written_ = 0;
  uint64_t toDisk_ = 0;
  std::vector<PrestagedEntry> done_;
};

}  // namespace molvex::backup::detail
