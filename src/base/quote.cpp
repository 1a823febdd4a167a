/*
 * Builds quoted text by walking the input one rune at a time. Plain ASCII is copied at once, an
 * invalid byte is escaped where it is met, and other runes go through one escaper that is told
 * which quote character to protect.
 */
#include "base/quote.h"

#include "base/text.h"

namespace molvex {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Digits come out highest first and bits above the requested width are dropped, so the caller
// picks the width by range: 0x1F with 2 digits gives 1f.
void appendHex(std::string& out, char32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += kHex[v >> (4 * i) & 0xF];
}

void appendEscapedRune(std::string& out, char32_t cp, char quote) {
  if (cp == static_cast<char32_t>(quote) || cp == U'\\') {
    out += '\\';
    out += static_cast<char>(cp);
    return;
  }
  if (isPrintRune(cp)) {
    appendUTF8(out, cp);
    return;
  }
  switch (cp) {
    case U'\a':
      out += "\\a";
      return;
    case U'\b':
      out += "\\b";
      return;
    case U'\f':
      out += "\\f";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (cp < U' ' || cp == 0x7F) {
    out += "\\x";
    appendHex(out, cp, 2);
  } else if (cp < 0x10000) {
    out += "\\u";
    appendHex(out, cp, 4);
  } else {
    out += "\\U";
    appendHex(out, cp, 8);
  }
}

}  // namespace

std::string goQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t pos = 0; pos < s.size();) {
    // Printable ASCII, the bulk of paths and names, needs no rune lookup.
    const auto c = static_cast<unsigned char>(s[pos]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
      ++pos;
      continue;
    }
    Rune r = decodeRune(s, pos);
    if (!r.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[pos]), 2);
    } else {
      appendEscapedRune(out, r.cp, '"');
    }
    // An invalid byte has length 1, so the next byte gets a fresh decode.
    pos += r.len;
  }
  out += '"';
  return out;
}

std::string goQuoteRune(char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementChar;
  std::string out = "'";
  appendEscapedRune(out, cp, '\'');
  out += '\'';
  return out;
}

}  // namespace molvex
