// The stored entries of a ZIP followed as it is downloaded: the local
// headers are read in stream order and the content of each stored entry is
// handed on as it passes. Only a guide: the walk ends at the first thing it
// does not follow (the central directory, a data descriptor, encryption, a
// method other than stored or deflated, bytes that are no header), and an
// entry it saw counts only where the ZIP's own directory, read once the
// download is whole, puts that entry at the same place with the same size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backup/pack_install.h"
#include "base/sha256.h"
#include "platform/fs/root.h"

namespace molvex::backup::detail {

class StoredWalk {
 public:
  virtual ~StoredWalk() = default;
  // The next bytes of the ZIP, in order from its first.
  void add(std::string_view piece);

 protected:
  // A stored entry begins (offsets and size known, nothing else yet), its
  // content passes in order, and it ends after exactly its size.
  virtual void begin(const SeenEntry& entry) = 0;
  virtual void content(std::string_view bytes) = 0;
  virtual void end() = 0;

 private:
  enum class State { Header, Content, Skip, Done };

  // A whole local header is in header_: what follows it.
  void startEntry();

  State state_ = State::Header;
  uint64_t offset_ = 0;  // of the next byte to come
  std::string header_;
  size_t headerSize_ = 0;  // once the fixed part is in: with name and extra
  uint64_t left_ = 0;      // content or skipped bytes of this entry to come
};

// Each stored entry's CRC-32 and SHA-256.
class StoredScan final : public StoredWalk {
 public:
  // The stored entries seen whole so far, in stream order.
  const std::vector<SeenEntry>& entries() const { return entries_; }

 private:
  void begin(const SeenEntry& entry) override;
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
class StoredPrestage final : public StoredWalk {
 public:
  StoredPrestage(const fs::Root& root, uint64_t minSize) : root_(root), minSize_(minSize) {}
  // The files written whole so far, in stream order.
  std::vector<PrestagedEntry> take() { return std::move(done_); }

 private:
  void begin(const SeenEntry& entry) override;
  void content(std::string_view bytes) override;
  void end() override;

  const fs::Root& root_;
  uint64_t minSize_;
  bool unnamedFails_ = false;  // the file system has no unnamed files
  PrestagedEntry current_;
  uint64_t written_ = 0;
  uint64_t toDisk_ = 0;
  std::vector<PrestagedEntry> done_;
};

}  // namespace molvex::backup::detail
