#include "pelorin/wire/html_entities.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/text.h"

namespace molvex::pelorin {
namespace {

struct NamedReference {
  std::string_view name;
  char32_t first;
  char32_t second;  // 0 when the reference stands for one character
};

constexpr NamedReference kNamed[] = {
#include "pelorin/wire/html_entities_table.inc"
};

// The longest name in the table, ";" included.
constexpr size_t kLongestName = 32;

// Code points 0x80-0x9F of a numeric reference mean the windows-1252
// character of that byte; the five bytes windows-1252 leaves undefined stay.
char32_t windows1252(char32_t cp) {
  static constexpr char32_t kTable[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                          0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                          0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                          0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
  if (cp >= 0x80 && cp <= 0x9F) return kTable[cp - 0x80];
  return cp;
}

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const NamedReference* findNamed(std::string_view name) {
  auto it = std::lower_bound(std::begin(kNamed), std::end(kNamed), name,
                             [](const NamedReference& r, std::string_view n) { return r.name < n; });
  if (it == std::end(kNamed) || it->name != name) return nullptr;
  return &*it;
}

// A numeric reference at s[pos] == '&', s[pos+1] == '#'. Returns the bytes
// consumed, 0 when no digits follow (then it is no reference).
size_t numericReference(std::string_view s, size_t pos, std::string& out) {
  size_t i = pos + 2;
  bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
  if (hex) ++i;
  size_t digits = i;
  uint64_t value = 0;
  bool overflow = false;
  while (i < s.size()) {
    int d = hex ? hexValue(s[i]) : (s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : -1);
    if (d < 0) break;
    value = value * (hex ? 16 : 10) + static_cast<uint64_t>(d);
    if (value > 0x10FFFF) overflow = true, value = 0x110000;
    ++i;
  }
  if (i == digits) return 0;
  if (i < s.size() && s[i] == ';') ++i;
  char32_t cp = static_cast<char32_t>(value);
  if (overflow || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementChar;
  appendUTF8(out, windows1252(cp));
  return i - pos;
}

// A named reference at s[pos] == '&': the longest name of the table that
// the text continues with. Returns the bytes consumed, 0 when none.
size_t namedReference(std::string_view s, size_t pos, std::string& out) {
  size_t start = pos + 1;
  size_t end = start;
  while (end < s.size() && end - start < kLongestName && isAlnum(s[end])) ++end;
  if (end < s.size() && s[end] == ';' && end - start < kLongestName) ++end;
  for (size_t len = end - start; len > 0; --len) {
    if (const NamedReference* r = findNamed(s.substr(start, len))) {
      appendUTF8(out, r->first);
      if (r->second != 0) appendUTF8(out, r->second);
      return len + 1;
    }
  }
  return 0;
}

}  // namespace

std::string decodeHTMLReferences(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    size_t amp = s.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(s.substr(pos));
      break;
    }
    out.append(s.substr(pos, amp - pos));
    size_t used = 0;
    if (amp + 1 < s.size() && s[amp + 1] == '#')
      used = numericReference(s, amp, out);
    else
      used = namedReference(s, amp, out);
    if (used == 0) {
      out.push_back('&');
      pos = amp + 1;
    } else {
      pos = amp + used;
    }
  }
  return out;
}

std::string escapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace molvex::pelorin
