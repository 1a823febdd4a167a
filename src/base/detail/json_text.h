// The pieces of JSON text that the tree reader (json.h) and the in-memory
// scanner (json_scan.h) share, so both accept and decode exactly the same
// text. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace molvex::json::detail {

// Length of the well-formed UTF-8 sequence at p[0..n) (n > 0), or 0 when the
// first byte does not start one (no overlongs, no surrogates, nothing above
// U+10FFFF; Unicode 15, table 3-7). Inline: the string loops of the reader, the scanner and the
// writer call it for every character past ASCII.
inline size_t utf8SequenceLength(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Why a string could not be read.
enum class StringFault { None, Unterminated, Control, BadEscape, BadUnicodeEscape };

struct StringEnd {
  size_t next = 0;  // after the closing quote
  StringFault fault = StringFault::None;
  size_t at = 0;  // where the fault is: the opening quote when unterminated
};

// Decodes the string whose opening quote is text[pos], appending it to out:
// valid UTF-8 as it is, each invalid byte as U+FFFD, escapes resolved (a
// high surrogate pairs only with an escaped low one right after it, any
// other surrogate becomes U+FFFD).
StringEnd decodeString(std::string_view text, size_t pos, std::string& out);

// Length of the JSON number (RFC 8259 grammar) at the start of s, 0 when s
// does not start with one; *integer tells whether it has neither fraction
// nor exponent, *bad where it went wrong. The caller checks what follows.
size_t scanNumber(std::string_view s, bool* integer, size_t* bad);

}  // namespace molvex::json::detail
