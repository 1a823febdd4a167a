// Record layouts and little-endian helpers shared by the reader and writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "zip/zip.h"

namespace molvex::zip::detail {

inline constexpr uint32_t kLocalSig = 0x04034b50;
inline constexpr uint32_t kCentralSig = 0x02014b50;
inline constexpr uint32_t kEndSig = 0x06054b50;
inline constexpr uint32_t kEnd64Sig = 0x06064b50;
inline constexpr uint32_t kLocator64Sig = 0x07064b50;
inline constexpr uint32_t kDescriptorSig = 0x08074b50;

inline constexpr size_t kLocalSize = 30;
inline constexpr size_t kCentralSize = 46;
inline constexpr size_t kEndSize = 22;
inline constexpr size_t kEnd64Size = 56;
inline constexpr size_t kLocator64Size = 20;
inline constexpr size_t kMaxComment = 0xffff;

inline constexpr uint16_t kZip64Id = 0x0001;
inline constexpr uint32_t kMax32 = 0xffffffffu;
inline constexpr uint16_t kMax16 = 0xffff;

// Version fields this writer sets: 2.0 (deflate, descriptors), 4.5 (ZIP64).
inline constexpr uint16_t kVersion20 = 20;
inline constexpr uint16_t kVersion45 = 45;

// Bytes copied per step between sources and the descriptor.
inline constexpr size_t kCopyBuffer = 1 << 20;

inline uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t get64(const unsigned char* p) {
  return static_cast<uint64_t>(get32(p)) | (static_cast<uint64_t>(get32(p + 4)) << 32);
}
inline uint16_t get16(std::string_view s, size_t at) {
  return get16(reinterpret_cast<const unsigned char*>(s.data()) + at);
}
inline uint32_t get32(std::string_view s, size_t at) {
  return get32(reinterpret_cast<const unsigned char*>(s.data()) + at);
}
inline uint64_t get64(std::string_view s, size_t at) {
  return get64(reinterpret_cast<const unsigned char*>(s.data()) + at);
}

inline void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
inline void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
inline void put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// One block of an extra field: id, then its data.
struct ExtraBlock {
  uint16_t id = 0;
  std::string_view data;
};

// Walks the blocks of an extra field. A tail too short for its own block
// header or length stays unparsed (rest()).
class ExtraWalker {
 public:
  explicit ExtraWalker(std::string_view extra) : s_(extra) {}
  bool next(ExtraBlock& b) {
    if (s_.size() - pos_ < 4) return false;
    uint16_t id = get16(s_, pos_);
    uint16_t len = get16(s_, pos_ + 2);
    if (s_.size() - pos_ - 4 < len) return false;
    b.id = id;
    b.data = s_.substr(pos_ + 4, len);
    pos_ += 4 + len;
    return true;
  }
  std::string_view rest() const { return s_.substr(pos_); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// Text of ErrCorrupt with a reason, keeping the sentinel as its cause.
Error corrupt(std::string_view reason);

// Reads exactly n bytes at offset; a source that ends early is corruption,
// since every range is checked against the source size first.
Result<void> readExact(const Source& source, uint64_t offset, void* buf, size_t n);

}  // namespace molvex::zip::detail
