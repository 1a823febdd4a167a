#include "backup/detail/stored_scan.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>

namespace molvex::backup::detail {

namespace {

constexpr size_t kFixedHeader = 30;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint16_t kEncrypted = 0x0001;
constexpr uint16_t kDataDescriptor = 0x0008;
constexpr uint16_t kZIP64Extra = 0x0001;
constexpr uint32_t kWide = 0xFFFFFFFF;

uint16_t get16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}
uint32_t get32(const std::string& s, size_t at) { return get16(s, at) | static_cast<uint32_t>(get16(s, at + 2)) << 16; }
uint64_t get64(const std::string& s, size_t at) { return get32(s, at) | static_cast<uint64_t>(get32(s, at + 4)) << 32; }

}  // namespace

void StoredWalk::add(std::string_view piece) {
  while (!piece.empty() && state_ != State::Done) {
    switch (state_) {
      case State::Header: {
        const size_t want = (headerSize_ == 0 ? kFixedHeader : headerSize_) - header_.size();
        const size_t n = std::min(want, piece.size());
        header_.append(piece.substr(0, n));
        piece.remove_prefix(n);
        offset_ += n;
        if (header_.size() < (headerSize_ == 0 ? kFixedHeader : headerSize_)) break;
        if (headerSize_ == 0) {
          const uint16_t flags = get16(header_, 6);
          if (get32(header_, 0) != kLocalSignature || (flags & (kEncrypted | kDataDescriptor)) != 0) {
            state_ = State::Done;
            break;
          }
          headerSize_ = kFixedHeader + get16(header_, 26) + get16(header_, 28);
          if (headerSize_ > kFixedHeader) break;
        }
        startEntry();
        break;
      }
      case State::Content:
      case State::Skip: {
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
  const uint16_t method = get16(header_, 8);
  uint64_t compressed = get32(header_, 18);
  uint64_t size = get32(header_, 22);
  if (compressed == kWide || size == kWide) {
    // The 64-bit sizes from the ZIP64 extra, uncompressed first.
    const size_t nameEnd = kFixedHeader + get16(header_, 26);
    bool found = false;
    for (size_t at = nameEnd; at + 4 <= header_.size();) {
      const uint16_t id = get16(header_, at);
      const size_t length = get16(header_, at + 2);
      if (at + 4 + length > header_.size()) break;
      if (id == kZIP64Extra) {
        size_t field = at + 4;
        const size_t end = field + length;
        if (size == kWide && field + 8 <= end) {
          size = get64(header_, field);
          field += 8;
        }
        if (compressed == kWide && field + 8 <= end) {
          compressed = get64(header_, field);
          field += 8;
        }
        found = compressed != kWide && size != kWide;
        break;
      }
      at += 4 + length;
    }
    if (!found) {
      state_ = State::Done;
      return;
    }
  }
  const uint64_t headerOffset = offset_ - header_.size();
  header_.clear();
  headerSize_ = 0;
  left_ = compressed;
  if (method == 8) {
    state_ = left_ > 0 ? State::Skip : State::Header;
    return;
  }
  if (method != 0 || compressed != size) {
    state_ = State::Done;
    return;
  }
  begin(SeenEntry{.headerOffset = headerOffset, .dataOffset = offset_, .size = size});
  if (left_ > 0) {
    state_ = State::Content;
    return;
  }
  end();
  state_ = State::Header;
}

void StoredScan::begin(const SeenEntry& entry) {
  current_ = entry;
  crc_ = 0;
}

void StoredScan::content(std::string_view bytes) {
  sha_.update(bytes);
  crc_ = static_cast<uint32_t>(crc32_z(crc_, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

void StoredScan::end() {
  current_.crc32 = crc_;
  current_.sha256 = sha_.finishHex();
  entries_.push_back(std::move(current_));
}

void StoredPrestage::begin(const SeenEntry& entry) {
  current_ = PrestagedEntry{.headerOffset = entry.headerOffset, .size = entry.size};
  written_ = toDisk_ = 0;
  if (entry.size < minSize_ || unnamedFails_) return;
  auto fd = root_.createUnnamed(0600);
  if (!fd) {
    unnamedFails_ = fd.error().sysErrno() == EOPNOTSUPP || fd.error().sysErrno() == EISDIR;
    return;
  }
  current_.file = std::move(*fd);
}

void StoredPrestage::content(std::string_view bytes) {
  if (!current_.file) return;
  if (!fs::current().writeAll(current_.file, bytes)) {
    current_.file.reset();
    return;
  }
  written_ += bytes.size();
  if (written_ - toDisk_ >= kWritebackStep) {
    fs::current().startWriteback(current_.file, toDisk_, written_ - toDisk_);
    toDisk_ = written_;
  }
}

void StoredPrestage::end() {
  if (current_.file && written_ == current_.size) done_.push_back(std::move(current_));
  current_ = {};
}

}  // namespace molvex::backup::detail
