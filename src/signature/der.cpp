#include "signature/detail/der.h"

namespace molvex::signature::detail {

namespace {

// Tag numbers past this would need more than four base-128 digits.
constexpr uint32_t kMaxTag = (1u << 28) - 1;

}  // namespace

std::optional<Element> takeAnyASN1(std::string_view& cursor) {
  std::string_view s = cursor;
  size_t at = 0;
  if (s.size() < 2) return std::nullopt;
  const auto first = static_cast<uint8_t>(s[at++]);
  Element e;
  e.cls = static_cast<ASN1Class>(first >> 6);
  e.constructed = (first & 0x20) != 0;
  e.tag = first & 0x1f;
  if (e.tag == 0x1f) {
    // High tag numbers: base-128 without a leading zero digit, and only for
    // numbers the short form cannot hold.
    uint32_t tag = 0;
    for (int digits = 0;; ++digits) {
      if (at >= s.size() || digits == 4) return std::nullopt;
      const auto b = static_cast<uint8_t>(s[at++]);
      if (digits == 0 && b == 0x80) return std::nullopt;
      tag = (tag << 7) | (b & 0x7f);
      if ((b & 0x80) == 0) break;
    }
    if (tag < 0x1f || tag > kMaxTag) return std::nullopt;
    e.tag = tag;
  }
  if (at >= s.size()) return std::nullopt;
  const auto lenByte = static_cast<uint8_t>(s[at++]);
  size_t length = lenByte;
  if (lenByte & 0x80) {
    // 0x80 is the indefinite length of BER; more than four length bytes
    // would describe more than any signature may hold.
    const size_t count = lenByte & 0x7f;
    if (count == 0 || count > 4 || s.size() - at < count) return std::nullopt;
    if (static_cast<uint8_t>(s[at]) == 0) return std::nullopt;
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | static_cast<uint8_t>(s[at++]);
    if (length < 0x80) return std::nullopt;
  }
  if (s.size() - at < length) return std::nullopt;
  e.contents = s.substr(at, length);
  e.encoding = s.substr(0, at + length);
  cursor.remove_prefix(at + length);
  return e;
}

std::optional<Element> takeASN1(std::string_view& cursor, ASN1Class cls, uint32_t tag, bool constructed) {
  std::string_view s = cursor;
  auto e = takeAnyASN1(s);
  if (!e || e->cls != cls || e->tag != tag || e->constructed != constructed) return std::nullopt;
  cursor = s;
  return e;
}

std::optional<std::string_view> takeOID(std::string_view& cursor) {
  std::string_view s = cursor;
  auto e = takeASN1(s, ASN1Class::Universal, kTagOID, false);
  if (!e || e->contents.empty()) return std::nullopt;
  // Every subidentifier in base-128 without a leading zero digit, the last
  // one ended.
  bool atStart = true;
  for (char c : e->contents) {
    const auto b = static_cast<uint8_t>(c);
    if (atStart && b == 0x80) return std::nullopt;
    atStart = (b & 0x80) == 0;
  }
  if (!atStart) return std::nullopt;
  cursor = s;
  return e->contents;
}

std::optional<Element> takeAlgorithm(std::string_view& cursor) {
  std::string_view s = cursor;
  auto seq = takeASN1(s, ASN1Class::Universal, kTagSequence, true);
  if (!seq) return std::nullopt;
  std::string_view inner = seq->contents;
  if (!takeOID(inner)) return std::nullopt;
  if (!inner.empty() && !takeAnyASN1(inner)) return std::nullopt;
  if (!inner.empty()) return std::nullopt;
  cursor = s;
  return seq;
}

bool validCMSAttributes(std::string_view contents) {
  if (contents.empty()) return false;
  while (!contents.empty()) {
    auto attr = takeASN1(contents, ASN1Class::Universal, kTagSequence, true);
    if (!attr) return false;
    std::string_view inner = attr->contents;
    if (!takeOID(inner)) return false;
    auto values = takeASN1(inner, ASN1Class::Universal, kTagSet, true);
    if (!values || values->contents.empty() || !inner.empty()) return false;
  }
  return true;
}

}  // namespace molvex::signature::detail
