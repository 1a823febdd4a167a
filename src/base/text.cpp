/*
 * UTF-8 decoding, encoding and repair, with the space, control, case and normalization helpers
 * built on them. The scanners step through text with decodeRune and advance by the length it
 * returns, which is at least 1 inside the text, so malformed input cannot stall a loop.
 * Normalization and case folding go to utf8proc: mapValid allocates a string for each call, while
 * FoldedForm keeps its buffers between calls.
 */
#include "base/text.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace molvex {

namespace {

// Length 1 makes a scan resume at the very next byte, so a good character after a bad byte is
// still found.
constexpr Rune kInvalid{kReplacementChar, 1, false};

bool isCont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Runs s (made valid first) through utf8proc_map. Allocation failure inside
// utf8proc is the only error left; the repaired input is returned then, as
// there is no better answer and the callers cannot fail.
std::string mapValid(std::string_view s, int options) {
  std::string valid = toValidUTF8(s);
  if (valid.empty()) return valid;
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()), static_cast<utf8proc_ssize_t>(valid.size()),
                   &out, static_cast<utf8proc_option_t>(options));
  if (n < 0) {
    std::free(out);
    return valid;
  }
  std::string result(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  std::free(out);
  return result;
}

char asciiLowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

}  // namespace

// Takes the payload bits of the first byte, then shifts in six bits from each continuation byte:
// E2 82 AC goes 0x2, 0x82, 0x20AC. Length 0 is returned only at or past the end.
Rune decodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return Rune{kReplacementChar, 0, false};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  size_t left = s.size() - pos;
  unsigned char b0 = p[0];
  if (b0 < 0x80) return Rune{b0, 1, true};

  // The second byte's range depends on the first; it rules out overlong
  // forms, surrogates and values above U+10FFFF.
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    // E0 9F BF would be U+07FF, which fits in two bytes, and ED A0 80 would be the surrogate
    // U+D800.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    // F0 8F BF BF would be U+FFFF in a needlessly long form, and F4 90 80 80 would be U+110000.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 to FF cannot start a sequence.
    return kInvalid;
  }
  // A sequence cut off by the end is reported byte by byte: a final E2 82 gives two invalid runes.
  if (left < len) return kInvalid;
  if (p[1] < lo || p[1] > hi) return kInvalid;
  cp = cp << 6 | (p[1] & 0x3F);
  for (size_t i = 2; i < len; ++i) {
    if (!isCont(p[i])) return kInvalid;
    cp = cp << 6 | (p[i] & 0x3F);
  }
  return Rune{cp, len, true};
}

// Surrogates and values that are too large are replaced first, so what is appended is well-formed
// for any cp.
void appendUTF8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementChar;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isValidUTF8(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    // ASCII, the common case, eight bytes at a time.
    uint64_t word;
    if (s.size() - pos >= sizeof word) {
      std::memcpy(&word, s.data() + pos, sizeof word);
      // A clear top bit in all eight bytes means they are all ASCII. Otherwise one rune is decoded
      // and the test is tried again after it.
      if ((word & 0x8080808080808080u) == 0) {
        pos += sizeof word;
        continue;
      }
    }
    Rune r = decodeRune(s, pos);
    if (!r.valid) return false;
    pos += r.len;
  }
  return true;
}

// Each invalid byte gets its own replacement character, so the result can be longer than the
// input.
std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) {
    Rune r = decodeRune(s, pos);
    if (r.valid) {
      out.append(s.substr(pos, r.len));
    } else {
      appendUTF8(out, kReplacementChar);
    }
    pos += r.len;
  }
  return out;
}

bool isUnicodeSpace(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// A gap is written only when something follows it, which drops leading and trailing space: " a \t
// b " gives "a b". Invalid bytes are copied unchanged.
std::string collapseSpace(std::string_view s) {
  std::string out;
  bool gap = false;
  for (size_t pos = 0; pos < s.size();) {
    Rune r = decodeRune(s, pos);
    if (r.valid && isUnicodeSpace(r.cp)) {
      gap = true;
    } else {
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out.append(s.substr(pos, r.len));
    }
    pos += r.len;
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    Rune r = decodeRune(s, begin);
    if (!r.valid || !isUnicodeSpace(r.cp)) break;
    begin += r.len;
  }
  // Forward decoding finds the same characters as decoding backwards would:
  // a well-formed sequence can never be swallowed by an earlier invalid byte.
  size_t end = begin;
  // The end moves only past characters that are not space, so inner space stays and text of
  // nothing but space gives an empty view. The result points into s and lives no longer than its
  // bytes.
  for (size_t pos = begin; pos < s.size();) {
    Rune r = decodeRune(s, pos);
    pos += r.len;
    if (!r.valid || !isUnicodeSpace(r.cp)) end = pos;
  }
  return s.substr(begin, end - begin);
}

bool isControl(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Only decoded characters count: C2 85 is the control U+0085, but a lone byte 85 is invalid and
// passed over.
bool hasControl(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    Rune r = decodeRune(s, pos);
    if (r.valid && isControl(r.cp)) return true;
    pos += r.len;
  }
  return false;
}

bool hasSpaceOrControl(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    Rune r = decodeRune(s, pos);
    if (r.valid && (isUnicodeSpace(r.cp) || isControl(r.cp))) return true;
    pos += r.len;
  }
  return false;
}

// A character that would cross the limit is left out whole: a three-byte character with maxBytes 2
// gives an empty view.
std::string_view cutUTF8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t pos = 0;
  while (pos < s.size()) {
    Rune r = decodeRune(s, pos);
    if (pos + r.len > maxBytes) break;
    pos += r.len;
  }
  return s.substr(0, pos);
}

// Composes where it can: e followed by U+0301 becomes U+00E9.
std::string nfc(std::string_view s) { return mapValid(s, UTF8PROC_STABLE | UTF8PROC_COMPOSE); }

// Folding can change the length: ß becomes ss.
std::string caseFold(std::string_view s) { return mapValid(s, UTF8PROC_CASEFOLD); }

namespace {

// One pass of utf8proc_map from in into room, whose first bytes then hold
// the result (utf8proc_reencode writes over the code points it reads): the
// result's length, or a negative utf8proc error.
utf8proc_ssize_t mapInto(std::string_view in, std::vector<int32_t>& room, int options) {
  const auto* str = reinterpret_cast<const utf8proc_uint8_t*>(in.data());
  const auto len = static_cast<utf8proc_ssize_t>(in.size());
  const auto opts = static_cast<utf8proc_option_t>(options);
  // The return value is the room needed even when the buffer is too small, so a single retry after
  // resizing is enough. The input must not lie in room, which is overwritten.
  utf8proc_ssize_t n = utf8proc_decompose(str, len, room.data(), static_cast<utf8proc_ssize_t>(room.size()), opts);
  // utf8proc_reencode ends the bytes with a terminator, which may need the
  // byte after the last code point's four: one code point more of room.
  if (n >= static_cast<utf8proc_ssize_t>(room.size())) {
    room.resize(static_cast<size_t>(n) + 1);
    n = utf8proc_decompose(str, len, room.data(), static_cast<utf8proc_ssize_t>(room.size()), opts);
  }
  if (n < 0) return n;
  return utf8proc_reencode(room.data(), n, opts);
}

}  // namespace

// Normalizes, folds and normalizes again, since folding can leave text that is not in composed
// form. The result views a member buffer, so the next call overwrites it; copy it to keep it, and
// do not pass it back in as s.
std::string_view FoldedForm::of(std::string_view s) {
  constexpr int kNFC = UTF8PROC_STABLE | UTF8PROC_COMPOSE;
  // mapInto does no repair, so invalid text takes the route through mapValid.
  if (s.empty() || !isValidUTF8(s)) {
    fallback_ = nfc(caseFold(nfc(s)));
    return fallback_;
  }
  // At least one code point of room per byte: most names fit at once.
  if (a_.size() < s.size() + 1) a_.resize(s.size() + 1);
  utf8proc_ssize_t n = mapInto(s, a_, kNFC);
  // The passes alternate between the two buffers because each one reads the previous result while
  // writing its own.
  if (n >= 0) n = mapInto({reinterpret_cast<const char*>(a_.data()), static_cast<size_t>(n)}, b_, UTF8PROC_CASEFOLD);
  if (n >= 0) n = mapInto({reinterpret_cast<const char*>(b_.data()), static_cast<size_t>(n)}, a_, kNFC);
  if (n < 0) {
    fallback_ = nfc(caseFold(nfc(s)));
    return fallback_;
  }
  return {reinterpret_cast<const char*>(a_.data()), static_cast<size_t>(n)};
}

// Maps one character to one character, unlike caseFold, so ß stays as it is.
std::string toLowerSimple(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) {
    Rune r = decodeRune(s, pos);
    pos += r.len;
    if (r.cp < 0x80) {
      out += asciiLowerChar(static_cast<char>(r.cp));
    } else {
      appendUTF8(out, r.valid ? static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.cp)))
                              : kReplacementChar);
    }
  }
  return out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLowerChar(c);
  return out;
}

// Only A to Z are folded; other bytes must match exactly.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (asciiLowerChar(a[i]) != asciiLowerChar(b[i])) return false;
  return true;
}

bool isPrintRune(char32_t cp) {
  if (cp == 0x20) return true;
  if (cp > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

}  // namespace molvex
