// The stored entries of a ZIP followed as its bytes arrive, from the first:
// the local headers are read in stream order and the content of each stored
// entry is handed on as it passes, without the central directory. Only a
// guide: the walk ends at the first thing it does not follow (the central
// directory, a data descriptor, encryption, a method other than stored or
// deflated, a stored entry whose sizes differ, bytes that are no header), and
// what it reports counts only where the ZIP's own directory, read once the
// bytes are whole, puts that entry at the same place with the same size.
//
// Memory is bounded by one local header (at most 30 + 2 * 65 535 bytes);
// deflated entries are stepped over unread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace molvex::zip {

// Where a stored entry lies in the stream.
struct StoredSpan {
  uint64_t headerOffset = 0;  // of its local header
  uint64_t dataOffset = 0;    // of its first byte of content
  uint64_t size = 0;
};

class StoredWalk {
 public:
  virtual ~StoredWalk() = default;
  // The next bytes of the ZIP, in order from its first.
  void add(std::string_view piece);
  // The walk has stopped: nothing more will be reported.
  bool stopped() const { return state_ == State::Done; }

 protected:
  // A stored entry begins (offsets and size known, nothing else yet), its
  // content passes in order, and it ends after exactly its size.
  virtual void begin(const StoredSpan& entry) = 0;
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

}  // namespace molvex::zip
