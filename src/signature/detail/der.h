// A reader of strict DER on a byte cursor: definite lengths in their
// shortest form only, every length checked against the bytes that remain.
// OpenSSL's decoder accepts BER as well, which would let two different
// encodings of one signature compare as different or the same by accident,
// so signatures are taken apart here. On failure the cursor is unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace molvex::signature::detail {

enum class ASN1Class : uint8_t { Universal = 0, Application = 1, ContextSpecific = 2, Private = 3 };

// Universal tag numbers the signature reader looks for.
inline constexpr uint32_t kTagInteger = 2;
inline constexpr uint32_t kTagOctetString = 4;
inline constexpr uint32_t kTagOID = 6;
inline constexpr uint32_t kTagSequence = 16;
inline constexpr uint32_t kTagSet = 17;

struct Element {
  ASN1Class cls = ASN1Class::Universal;
  uint32_t tag = 0;
  bool constructed = false;
  std::string_view contents;
  std::string_view encoding;  // identifier, length and contents
};

// Any one element at the front of the cursor.
std::optional<Element> takeAnyASN1(std::string_view& cursor);
// One element of the expected class, tag number and form.
std::optional<Element> takeASN1(std::string_view& cursor, ASN1Class cls, uint32_t tag, bool constructed);
// One well-formed OBJECT IDENTIFIER; its encoded contents.
std::optional<std::string_view> takeOID(std::string_view& cursor);
// An algorithm identifier: a SEQUENCE of an OBJECT IDENTIFIER and at most
// one further element (the parameters).
std::optional<Element> takeAlgorithm(std::string_view& cursor);
// The contents of an attribute set: not empty, only SEQUENCEs of an OBJECT
// IDENTIFIER and a non-empty SET.
bool validCMSAttributes(std::string_view contents);

}  // namespace molvex::signature::detail
