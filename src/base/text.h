// UTF-8 decoding and repair, Unicode white space and control characters,
// character-boundary cuts, normalisation and case mapping. Decoding follows
// one rule everywhere: each byte that does not start a well-formed sequence
// stands for itself as U+FFFD, so the functions agree on what a character is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace molvex {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct Rune {
  char32_t cp;  // U+FFFD when !valid
  size_t len;   // bytes taken; 1 for an invalid byte, 0 at or past the end
  bool valid;
};

// The character starting at byte pos. A truncated or ill-formed sequence,
// an overlong form, a surrogate or a value above U+10FFFF gives U+FFFD with
// len 1 and valid false. pos at or past the end gives U+FFFD, len 0.
Rune decodeRune(std::string_view s, size_t pos);

// Appends cp as UTF-8; a surrogate or a value above U+10FFFF appends U+FFFD.
void appendUTF8(std::string& out, char32_t cp);
bool isValidUTF8(std::string_view s);
// s with each invalid byte replaced by U+FFFD.
std::string toValidUTF8(std::string_view s);

// The Unicode White_Space property.
bool isUnicodeSpace(char32_t cp);
// s without White_Space characters at either end.
std::string_view trimSpace(std::string_view s);
// The pieces of s between runs of White_Space, joined by one space.
std::string collapseSpace(std::string_view s);

// C0 and C1 controls: U+0000-U+001F and U+007F-U+009F.
bool isControl(char32_t cp);
// True when a decoded character of s is a control. Invalid bytes are not
// controls (a lone 0x85 byte is not U+0085).
bool hasControl(std::string_view s);
// True when a decoded character of s is White_Space or a control; invalid
// bytes are neither.
bool hasSpaceOrControl(std::string_view s);

// The longest prefix of s of at most maxBytes bytes that does not split a
// character.
std::string_view cutUTF8(std::string_view s, size_t maxBytes);

// The following map valid UTF-8; invalid bytes come out as U+FFFD.
// Canonical composition (NFC).
std::string nfc(std::string_view s);
// Full Unicode case folding, for caseless comparison ("Straße" -> "strasse").
std::string caseFold(std::string_view s);
// Simple (one-to-one) Unicode lower-casing of each character.
std::string toLowerSimple(std::string_view s);

// nfc(caseFold(nfc(s))), the form in which names that differ only in letter
// case or Unicode form are equal, made in room of its own that is reused
// from one call to the next, so a long run of names costs no allocation
// once the room has grown. One per thread.
class FoldedForm {
 public:
  // The form of s, valid until the next call.
  std::string_view of(std::string_view s);

 private:
  std::vector<int32_t> a_, b_;
  std::string fallback_;
};

// A-Z to a-z; all other bytes unchanged.
std::string asciiLower(std::string_view s);
// Equal when compared ignoring ASCII letter case only.
bool equalFoldASCII(std::string_view a, std::string_view b);

// Letters, marks, numbers, punctuation, symbols and U+0020. Other spaces,
// controls, format, private-use, surrogate and unassigned code points are
// not printable.
bool isPrintRune(char32_t cp);

}  // namespace molvex
