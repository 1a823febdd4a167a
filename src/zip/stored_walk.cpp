/*
 * Follows a ZIP byte stream as a state machine that takes pieces of any length and keeps a partial
 * header between calls. add() gathers a local header, and startEntry() decides from it whether the
 * data is reported through begin(), content() and end(), skipped, or ends the walk. After an
 * entry's data the next header is awaited. Offsets come from counting consumed bytes, so pieces
 * must arrive in order and without gaps, and once the walk is done further input is ignored.
 */
#include "zip/stored_walk.h"

#include <algorithm>

#include "zip/detail/format.h"
#include "zip/zip.h"

namespace molvex::zip {

void StoredWalk::add(std::string_view piece) {
  while (!piece.empty() && state_ != State::Done) {
    switch (state_) {
      case State::Header: {
        // Two stages: the fixed 30 bytes first, then the full length they announce. With a 5-byte
        // name and no extra, want is 30, then 35 - 30 = 5.
        const size_t want = (headerSize_ == 0 ? detail::kLocalSize : headerSize_) - header_.size();
        const size_t n = std::min(want, piece.size());
        header_.append(piece.substr(0, n));
        piece.remove_prefix(n);
        offset_ += n;
        if (header_.size() < (headerSize_ == 0 ? detail::kLocalSize : headerSize_)) break;
        if (headerSize_ == 0) {
          const uint16_t flags = detail::get16(header_, 6);
          if (detail::get32(header_, 0) != detail::kLocalSig || (flags & (kFlagEncrypted | kFlagDataDescriptor)) != 0) {
            state_ = State::Done;
            break;
          }
          headerSize_ = detail::kLocalSize + detail::get16(header_, 26) + detail::get16(header_, 28);
          // A header with neither name nor extra is already whole and goes straight on, without
          // waiting for another byte.
          if (headerSize_ > detail::kLocalSize) break;
        }
        startEntry();
        break;
      }
      case State::Content:
      case State::Skip: {
        // Capped at the entry's end, so a piece that also holds the next header keeps that part
        // for the next turn of the loop.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, piece.size()));
        if (state_ == State::Content) content(piece.substr(0, n));
        piece.remove_prefix(n);
        offset_ += n;
        left_ -= n;
        if (left_ > 0) break;
        if (state_ == State::Content) end();
        state_ = State::Header;
        break;
      }
      case State::Done:
        break;
    }
  }
}

void StoredWalk::startEntry() {
  const uint16_t method = detail::get16(header_, 8);
  uint64_t compressed = detail::get32(header_, 18);
  uint64_t size = detail::get32(header_, 22);
  if (compressed == detail::kMax32 || size == detail::kMax32) {
    // The 64-bit sizes from the ZIP64 extra, uncompressed first.
    const size_t nameEnd = detail::kLocalSize + detail::get16(header_, 26);
    detail::ExtraWalker extras(std::string_view(header_).substr(nameEnd));
    bool found = false;
    for (detail::ExtraBlock block; extras.next(block);) {
      if (block.id != detail::kZip64Id) continue;
      size_t field = 0;
      // A 64-bit value is looked for only where its 32-bit field holds the marker. If just the
      // compressed size does, it is read at position 0.
      if (size == detail::kMax32 && field + 8 <= block.data.size()) {
        size = detail::get64(block.data, field);
        field += 8;
      }
      if (compressed == detail::kMax32 && field + 8 <= block.data.size()) {
        compressed = detail::get64(block.data, field);
        field += 8;
      }
      found = compressed != detail::kMax32 && size != detail::kMax32;
      break;
    }
    if (!found) {
      state_ = State::Done;
      return;
    }
  }
  // offset_ stands just past the header here, so this must be computed before header_ is cleared.
  const uint64_t headerOffset = offset_ - header_.size();
  header_.clear();
  headerSize_ = 0;
  left_ = compressed;
  if (method == kDeflated) {
    state_ = left_ > 0 ? State::Skip : State::Header;
    return;
  }
  if (method != kStored || compressed != size) {
    state_ = State::Done;
    return;
  }
  begin(StoredSpan{.headerOffset = headerOffset, .dataOffset = offset_, .size = size});
  if (left_ > 0) {
    state_ = State::Content;
    return;
  }
  // An empty entry ends at once; the Content state would not run until another byte arrived.
  end();
  state_ = State::Header;
}

}  // namespace molvex::zip
