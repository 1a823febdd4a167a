/*
 * Turns bytes into hexadecimal, base32 and base64 text and back. The base32 and base64 code shifts
 * bits through a small accumulator, while decoders other than hexDecode look characters up in
 * reverse tables built at compile time. Both base64 variants share one encoder and one decoder
 * body and differ in alphabet and padding, which base64Decode strips before the shared part.
 * Base32 and base64 decoding also refuses non-zero leftover bits, so that two texts do not give
 * the same bytes.
 */
#include "base/encoding.h"

#include <array>
#include <cstdint>

namespace molvex {

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Above every real value (at most 63), with the high bits set that lowerHexDecode tests for.
constexpr uint8_t kBad = 0xff;

// Character -> value for one alphabet, kBad elsewhere.
constexpr std::array<uint8_t, 256> reverse(std::string_view alphabet) {
  std::array<uint8_t, 256> t{};
  t.fill(kBad);
  // The cast to uint8_t matters wherever a char becomes an index: a signed char above 0x7f would
  // be negative.
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}

constexpr auto kLowerHexRev = reverse(kHexDigits);
constexpr auto kBase32Rev = reverse(kBase32);
constexpr auto kBase64Rev = reverse(kBase64);
constexpr auto kBase64UrlRev = reverse(kBase64Url);

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string base64EncodeWith(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes from the top: "Man" is 0x4d616e,
    // indexes 19, 22, 5 and 46, text "TWFu".
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                 static_cast<uint8_t>(bytes[i + 2]);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The 8 bits fill one character and two bits of the next; the other four are zero. "M" gives
    // indexes 19 and 16, so "TQ==".
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    // The 16 bits leave two zero bits in the third character: "Ma" gives "TWE=".
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes unpadded base64 data characters (padding already removed by the
// caller). False when a character is foreign, the length impossible or the
// unused low bits of the last character are not zero.
bool base64DecodeData(std::string_view text, const std::array<uint8_t, 256>& rev, std::string& out) {
  // One character beyond full groups of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return false;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    uint8_t v = rev[static_cast<uint8_t>(c)];
    if (v == kBad) return false;
    // At most 12 bits are waiting at this point, so the mask drops only bits already written out.
    acc = (acc << 6 | v) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  // Leftover bits (2 or 4) must be zero, else two texts decode alike.
  return bits == 0 || (acc & ((1u << bits) - 1)) == 0;
}

Result<std::string> base64Invalid() { return fail("некорректная строка base64", ErrorKind::Invalid); }

}  // namespace

std::string hexEncode(std::string_view bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<uint8_t>(bytes[i]);
    out[2 * i] = kHexDigits[b >> 4];
    out[2 * i + 1] = kHexDigits[b & 0xf];
  }
  return out;
}

Result<std::string> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("некорректная шестнадцатеричная строка", ErrorKind::Invalid);
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(text[2 * i]);
    int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail("некорректная шестнадцатеричная строка", ErrorKind::Invalid);
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

bool lowerHexDecode(std::string_view hex, unsigned char* out) {
  if (hex.size() % 2 != 0) return false;
  uint8_t bad = 0;  // kBad's high bits once any digit is not one
  for (size_t i = 0; i < hex.size() / 2; ++i) {
    const uint8_t hi = kLowerHexRev[static_cast<uint8_t>(hex[2 * i])];
    const uint8_t lo = kLowerHexRev[static_cast<uint8_t>(hex[2 * i + 1])];
    bad = static_cast<uint8_t>(bad | hi | lo);
    // For a foreign character this stores a meaningless byte; the loop goes on, and the check
    // after it reports the failure.
    out[i] = static_cast<unsigned char>(hi << 4 | (lo & 0xf));
  }
  // Valid digits are at most 15, and so is their OR; a single kBad makes it 255.
  return bad < 16;
}

std::string base32Encode(std::string_view bytes) {
  std::string out;
  // Rounded up to whole characters: one byte needs (8 + 4) / 5 = 2.
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : bytes) {
    // Up to 4 bits are left from before, and with 8 new ones they fit the 12-bit mask exactly.
    acc = (acc << 8 | static_cast<uint8_t>(c)) & 0xfff;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kBase32[acc >> bits & 31];
    }
  }
  // The last bits are shifted to the top of a character, with zeros below: "f" (0x66) writes 12,
  // keeps 110, and shifts it to 11000 = 24, giving "MY".
  if (bits > 0) out += kBase32[acc << (5 - bits) & 31];
  return out;
}

Result<std::string> base32Decode(std::string_view text) {
  // Each 8-character group carries 5 bytes; a partial group of 1, 3 or 6
  // characters matches no byte count.
  switch (text.size() % 8) {
    // For example, 3 characters hold 15 bits: one byte and 7 bits over, more than a whole
    // character.
    case 1:
    case 3:
    case 6:
      return fail("некорректная строка base32", ErrorKind::Invalid);
    default:
      break;
  }
  std::string out;
  out.reserve(text.size() * 5 / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    uint8_t v = kBase32Rev[static_cast<uint8_t>(c)];
    if (v == kBad) return fail("некорректная строка base32", ErrorKind::Invalid);
    acc = (acc << 5 | v) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  // "MY" leaves two zero bits and decodes to "f"; "MZ" leaves 01 and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return fail("некорректная строка base32", ErrorKind::Invalid);
  return out;
}

std::string base64Encode(std::string_view bytes) { return base64EncodeWith(bytes, kBase64, true); }

Result<std::string> base64Decode(std::string_view text) {
  // Checked with the padding still on, so "TQ" is refused although its data alone would decode.
  if (text.size() % 4 != 0) return base64Invalid();
  std::string_view data = text;
  if (data.ends_with("==")) {
    data.remove_suffix(2);
  } else if (data.ends_with('=')) {
    data.remove_suffix(1);
  }
  // "TQ==" gives "M"; "TR==" would give the same byte but has a leftover 1 bit, so it is refused.
  std::string out;
  // Any "=" left in the data is misplaced padding and fails as a foreign
  // character.
  if (!base64DecodeData(data, kBase64Rev, out)) return base64Invalid();
  return out;
}

std::string base64UrlEncode(std::string_view bytes) { return base64EncodeWith(bytes, kBase64Url, false); }

Result<std::string> base64UrlDecode(std::string_view text) {
  std::string out;
  // No padding is stripped here, so a "=" fails as a foreign character.
  if (!base64DecodeData(text, kBase64UrlRev, out)) return base64Invalid();
  return out;
}

}  // namespace molvex
