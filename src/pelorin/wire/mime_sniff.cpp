/*
 * Guesses a MIME type from the first bytes of some content, following the WHATWG MIME Sniffing
 * rules, and separately reduces a Content-Type value to its lower-case "type/subtype".
 * sniffUnknownMimeType cuts the input to kSniffLength and runs it through masked signature tables,
 * with structural tests for MP4, WebM and MP3 after the audio and video table. The first hit
 * decides. Only when nothing matches does a scan for binary bytes choose between
 * "application/octet-stream" and "text/plain". mediaTypeEssence uses none of the tables; it is a
 * small parser that answers malformed values with empty text.
 */
#include "pelorin/wire/mime_sniff.h"

#include <array>
#include <cstdint>
#include <optional>

#include "base/text.h"

namespace molvex::pelorin {
namespace {

using Bytes = std::string_view;

enum class Ignore { None, Whitespace };

// pattern and mask must have equal length, since matches() indexes both with one counter. Where
// the mask clears bits, the pattern byte must have them clear as well, or the row can never match.
struct Pattern {
  Bytes pattern;
  Bytes mask;
  Ignore ignore;
  bool tagTerminated;  // the standard's trailing "TT": a space or ">" must follow
  const char* type;
};

bool isWhitespaceByte(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

// Tab, line feed, form feed, carriage return and escape (0x1B) are left out, so text containing
// them still counts as text.
bool isBinaryDataByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// The pattern matching algorithm: leading ignored bytes skipped, then every
// byte compared under its mask.
bool matches(Bytes input, const Pattern& p) {
  // The terminator needs a byte of its own: "<P" takes three bytes of input, and a bare "<P" at
  // the end does not match.
  size_t needed = p.pattern.size() + (p.tagTerminated ? 1 : 0);
  if (input.size() < needed) return false;
  size_t s = 0;
  if (p.ignore == Ignore::Whitespace)
    while (s < input.size() && isWhitespaceByte(static_cast<unsigned char>(input[s]))) ++s;
  for (size_t i = 0; i < p.pattern.size(); ++i, ++s) {
    // Skipped white space counts towards the length tested above, so the input can still run out
    // here.
    if (s >= input.size()) return false;
    // With mask 0xDF, "d" (0x64) becomes 0x44, the "D" of the pattern; with mask 0x00 any input
    // byte becomes 0 and matches a 0 in the pattern.
    unsigned char masked = static_cast<unsigned char>(input[s]) & static_cast<unsigned char>(p.mask[i]);
    if (masked != static_cast<unsigned char>(p.pattern[i])) return false;
  }
  if (p.tagTerminated) {
    if (s >= input.size()) return false;
    return input[s] == ' ' || input[s] == '>';
  }
  return true;
}

const char* firstMatch(Bytes input, const Pattern* table, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (matches(input, table[i])) return table[i].type;
  return nullptr;
}

// Takes the length from sizeof, not from the first NUL, because many signatures contain NUL bytes.
// It works on string literals only; the 1 taken off is the literal's own terminator.
#define MX_B(s) Bytes(s, sizeof(s) - 1)

// Scriptable types, tried only with the sniff-scriptable flag. The masks
// 0xDF make letters match in either case.
const Pattern kScriptable[] = {
    {MX_B("<!DOCTYPE HTML"), MX_B("\xFF\xFF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xFF\xDF\xDF\xDF\xDF"), Ignore::Whitespace, true,
     "text/html"},
    {MX_B("<HTML"), MX_B("\xFF\xDF\xDF\xDF\xDF"), Ignore::Whitespace, true, "text/html"},
    {MX_B("<HEAD"), MX_B("\xFF\xDF\xDF\xDF\xDF"), Ignore::Whitespace, true, "text/html"},
    {MX_B("<SCRIPT"), MX_B("\xFF\xDF\xDF\xDF\xDF\xDF\xDF"), Ignore::Whitespace, true, "text/html"},
    {MX_B("<IFRAME"), MX_B("\xFF\xDF\xDF\xDF\xDF\xDF\xDF"), Ignore::Whitespace, true, "text/html"},
    {MX_B("<H1"), MX_B("\xFF\xDF\xFF"), Ignore::Whitespace, true, "text/html"},
    {MX_B("<DIV"), MX_B("\xFF\xDF\xDF\xDF"), Ignore::Whitespace, true, "text/html"},
    {MX_B("<FONT"), MX_B("\xFF\xDF\xDF\xDF\xDF"), Ignore::Whitespace, true, "text/html"},
    {MX_B("<TABLE"), MX_B("\xFF\xDF\xDF\xDF\xDF\xDF"), Ignore::Whitespace, true, "text/html"},
    {MX_B("<A"), MX_B("\xFF\xDF"), Ignore::Whitespace, true, "text/html"},
    {MX_B("<STYLE"), MX_B("\xFF\xDF\xDF\xDF\xDF\xDF"), Ignore::Whitespace, true, "text/html"},
    {MX_B("<TITLE"), MX_B("\xFF\xDF\xDF\xDF\xDF\xDF"), Ignore::Whitespace, true, "text/html"},
    {MX_B("<B"), MX_B("\xFF\xDF"), Ignore::Whitespace, true, "text/html"},
    {MX_B("<BODY"), MX_B("\xFF\xDF\xDF\xDF\xDF"), Ignore::Whitespace, true, "text/html"},
    {MX_B("<BR"), MX_B("\xFF\xDF\xDF"), Ignore::Whitespace, true, "text/html"},
    {MX_B("<P"), MX_B("\xFF\xDF"), Ignore::Whitespace, true, "text/html"},
    {MX_B("<!--"), MX_B("\xFF\xFF\xFF\xFF"), Ignore::Whitespace, true, "text/html"},
    {MX_B("<?xml"), MX_B("\xFF\xFF\xFF\xFF\xFF"), Ignore::Whitespace, false, "text/xml"},
    {MX_B("%PDF-"), MX_B("\xFF\xFF\xFF\xFF\xFF"), Ignore::None, false, "application/pdf"},
};

// The byte order mark rows ignore the bytes masked with 0x00 but still require them to be present,
// so a mark in input shorter than four bytes is not recognised here.
const Pattern kPlain[] = {
    {MX_B("%!PS-Adobe-"), MX_B("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"), Ignore::None, false,
     "application/postscript"},
    {MX_B("\xFE\xFF\x00\x00"), MX_B("\xFF\xFF\x00\x00"), Ignore::None, false, "text/plain"},
    {MX_B("\xFF\xFE\x00\x00"), MX_B("\xFF\xFF\x00\x00"), Ignore::None, false, "text/plain"},
    {MX_B("\xEF\xBB\xBF\x00"), MX_B("\xFF\xFF\xFF\x00"), Ignore::None, false, "text/plain"},
};

// In a RIFF file bytes 4 to 7 hold a size that differs from file to file, so the WebP row masks
// them out and tells the format by the name after them.
const Pattern kImage[] = {
    {MX_B("\x00\x00\x01\x00"), MX_B("\xFF\xFF\xFF\xFF"), Ignore::None, false, "image/x-icon"},
    {MX_B("\x00\x00\x02\x00"), MX_B("\xFF\xFF\xFF\xFF"), Ignore::None, false, "image/x-icon"},
    {MX_B("BM"), MX_B("\xFF\xFF"), Ignore::None, false, "image/bmp"},
    {MX_B("GIF87a"), MX_B("\xFF\xFF\xFF\xFF\xFF\xFF"), Ignore::None, false, "image/gif"},
    {MX_B("GIF89a"), MX_B("\xFF\xFF\xFF\xFF\xFF\xFF"), Ignore::None, false, "image/gif"},
    {MX_B("RIFF\x00\x00\x00\x00WEBPVP"), MX_B("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"), Ignore::None,
     false, "image/webp"},
    {MX_B("\x89PNG\r\n\x1A\n"), MX_B("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"), Ignore::None, false, "image/png"},
    {MX_B("\xFF\xD8\xFF"), MX_B("\xFF\xFF\xFF"), Ignore::None, false, "image/jpeg"},
};

// Some literals are split because a hex escape takes in every hex digit after it: in "\x00AIFF"
// the "A" would become part of the escape. "WAVE" needs no split, as "W" is not a hex digit.
const Pattern kAudioVideo[] = {
    {MX_B(".snd"), MX_B("\xFF\xFF\xFF\xFF"), Ignore::None, false, "audio/basic"},
    {MX_B("FORM\x00\x00\x00\x00"
          "AIFF"),
     MX_B("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"), Ignore::None, false, "audio/aiff"},
    {MX_B("ID3"), MX_B("\xFF\xFF\xFF"), Ignore::None, false, "audio/mpeg"},
    {MX_B("OggS\x00"), MX_B("\xFF\xFF\xFF\xFF\xFF"), Ignore::None, false, "application/ogg"},
    {MX_B("MThd\x00\x00\x00\x06"), MX_B("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"), Ignore::None, false, "audio/midi"},
    {MX_B("RIFF\x00\x00\x00\x00"
          "AVI "),
     MX_B("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"), Ignore::None, false, "video/avi"},
    {MX_B("RIFF\x00\x00\x00\x00WAVE"), MX_B("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"), Ignore::None, false,
     "audio/wave"},
};

const Pattern kArchive[] = {
    {MX_B("\x1F\x8B\x08"), MX_B("\xFF\xFF\xFF"), Ignore::None, false, "application/x-gzip"},
    {MX_B("PK\x03\x04"), MX_B("\xFF\xFF\xFF\xFF"), Ignore::None, false, "application/zip"},
    {MX_B("Rar \x1A\x07\x00"), MX_B("\xFF\xFF\xFF\xFF\xFF\xFF\xFF"), Ignore::None, false,
     "application/x-rar-compressed"},
};

#undef MX_B

unsigned char at(Bytes s, size_t i) { return static_cast<unsigned char>(s[i]); }

// Reads the leading "ftyp" box: a big-endian size, the name, the major brand at 8, and compatible
// brands from 16 on. A size of 24 with major brand "isom" and brands "isom" and "mp41" matches at
// offset 20, where the first three letters are "mp4".
bool matchesMP4(Bytes s) {
  size_t length = s.size();
  if (length < 12) return false;
  uint32_t boxSize = (uint32_t{at(s, 0)} << 24) | (uint32_t{at(s, 1)} << 16) | (uint32_t{at(s, 2)} << 8) | at(s, 3);
  // The whole box must lie within the sniffed bytes, so a box longer than the header is not
  // recognised.
  if (length < boxSize || boxSize % 4 != 0) return false;
  if (s.substr(4, 4) != "ftyp") return false;
  if (s.substr(8, 3) == "mp4") return true;
  // Starts at 16 because bytes 12 to 15 hold the minor version, which is not a brand.
  for (size_t read = 16; read < boxSize; read += 4)
    if (read + 3 <= length && s.substr(read, 3) == "mp4") return true;
  return false;
}

// The length of the EBML variable-size integer at s[iter]: one more than
// the leading zero bits of its first byte, at most 8.
size_t vintSize(Bytes s, size_t iter) {
  // A first byte of 0x84 has its top bit set and gives 1; 0x42 has one leading zero bit and gives
  // 2. The caller must pass iter below s.size(), or the subtraction in the loop condition would
  // wrap.
  unsigned mask = 0x80;
  size_t size = 1;
  while (size < 8 && size < s.size() - iter) {
    if (at(s, iter) & mask) break;
    mask >>= 1;
    ++size;
  }
  return size;
}

// "webm" at offset, possibly preceded by NUL bytes.
bool paddedWebM(Bytes s, size_t offset) {
  while (offset < s.size() && s[offset] == '\0') ++offset;
  return s.substr(offset, 4) == "webm";
}

// After the EBML signature, looks for the DocType element, 0x42 0x82, steps over its size field
// and expects "webm". In 42 82 84 77 65 62 6D the byte 84 is a one-byte size and the name starts
// right after it. Only element positions below offset 38 are tried.
bool matchesWebM(Bytes s) {
  size_t length = s.size();
  if (length < 4 || s.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
  for (size_t iter = 4; iter < length && iter < 38; ++iter) {
    if (iter + 1 < length && at(s, iter) == 0x42 && at(s, iter + 1) == 0x82) {
      iter += 2;
      if (iter >= length) return false;
      iter += vintSize(s, iter);
      // Keeps room for the four letters and keeps the offset in range for paddedWebM.
      if (iter + 4 > length) return false;
      // If the name differs, the search goes on from the current position, not from the element's
      // start.
      if (paddedWebM(s, iter)) return true;
    }
  }
  return false;
}

struct MP3Frame {
  unsigned version;
  uint32_t bitrate;
  uint32_t freq;
  unsigned pad;
};

// Tests the 11 sync bits, then the layer, bit rate and sample rate fields. Layer 0, bit rate index
// 15 and sample rate index 3 are rejected as invalid. The layer field counts downwards: a field of
// 1 stands for layer III, as 4 - 1 = 3.
bool matchMP3Header(Bytes s, size_t pos) {
  if (s.size() < pos + 4) return false;
  if (at(s, pos) != 0xFF || (at(s, pos + 1) & 0xE0) != 0xE0) return false;
  unsigned layer = (at(s, pos + 1) & 0x06) >> 1;
  if (layer == 0) return false;
  unsigned bitRate = (at(s, pos + 2) & 0xF0) >> 4;
  if (bitRate == 15) return false;
  unsigned sampleRate = (at(s, pos + 2) & 0x0C) >> 2;
  if (sampleRate == 3) return false;
  // Only layer III frames: the standard's "final layer" test.
  return 4 - layer == 3;
}

// Reads up to pos + 2 without a length check, so matchMP3Header must have accepted the same
// position first.
MP3Frame parseMP3Frame(Bytes s, size_t pos) {
  static constexpr uint32_t kMP3Rates[16] = {0,      32000,  40000,  48000,  56000,  64000,  80000,  96000,
                                             112000, 128000, 160000, 192000, 224000, 256000, 320000, 0};
  static constexpr uint32_t kMP25Rates[16] = {0,     8000,  16000, 24000,  32000,  40000,  48000,  56000,
                                              64000, 80000, 96000, 112000, 128000, 144000, 160000, 0};
  static constexpr uint32_t kSampleRates[4] = {44100, 48000, 32000, 0};
  MP3Frame f{};
  f.version = (at(s, pos + 1) & 0x18) >> 3;
  unsigned bitrateIndex = (at(s, pos + 2) & 0xF0) >> 4;
  f.bitrate = (f.version & 1) ? kMP25Rates[bitrateIndex] : kMP3Rates[bitrateIndex];
  f.freq = kSampleRates[(at(s, pos + 2) & 0x0C) >> 2];
  f.pad = (at(s, pos + 2) & 0x02) >> 1;
  return f;
}

// Two consecutive MPEG audio layer III frame headers.
bool matchesMP3WithoutID3(Bytes s) {
  if (!matchMP3Header(s, 0)) return false;
  MP3Frame f = parseMP3Frame(s, 0);
  // Guards the division below.
  if (f.freq == 0) return false;
  uint64_t scale = f.version == 1 ? 72 : 144;
  uint64_t skipped = uint64_t{f.bitrate} * scale / f.freq + (f.pad ? 1 : 0);
  // Under 4 bytes the second header would overlap the first. A distance equal to s.size() gets
  // past this line, but matchMP3Header then finds no four bytes there and answers false.
  if (skipped < 4 || skipped > s.size()) return false;
  return matchMP3Header(s, static_cast<size_t>(skipped));
}

// Fixed signatures are tried first, then the tests that have to follow a size or frame length.
// nullptr lets the caller go on to the archive table.
const char* audioVideoType(Bytes s) {
  if (const char* t = firstMatch(s, kAudioVideo, std::size(kAudioVideo))) return t;
  if (matchesMP4(s)) return "video/mp4";
  if (matchesWebM(s)) return "video/webm";
  if (matchesMP3WithoutID3(s)) return "audio/mpeg";
  return nullptr;
}

// The characters HTTP allows in a token: visible ASCII without the separators listed below.
bool isTokenByte(unsigned char c) {
  if (c >= 0x80 || c <= 0x20 || c == 0x7F) return false;
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
    case '{':
    case '}':
      return false;
  }
  return true;
}

bool isHTTPSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string sniffUnknownMimeType(std::string_view bytes, bool sniffScriptable) {
  Bytes header = bytes.substr(0, kSniffLength);
  // Without the flag, HTML, XML and PDF are not recognised by signature and fall to the later
  // steps, so markup without binary bytes comes out as "text/plain".
  if (sniffScriptable)
    if (const char* t = firstMatch(header, kScriptable, std::size(kScriptable))) return t;
  if (const char* t = firstMatch(header, kPlain, std::size(kPlain))) return t;
  if (const char* t = firstMatch(header, kImage, std::size(kImage))) return t;
  if (const char* t = audioVideoType(header)) return t;
  if (const char* t = firstMatch(header, kArchive, std::size(kArchive))) return t;
  // Has to come after the tables: the PNG signature contains 0x1A and UTF-16 text is full of NUL
  // bytes, so either would be taken for plain binary data. Empty input has no such byte and gives
  // "text/plain".
  for (char c : header)
    if (isBinaryDataByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  return "text/plain";
}

std::string mediaTypeEssence(std::string_view value) {
  size_t i = 0;
  // Both lambdas advance the shared position i. token() may return empty text, which each of its
  // callers treats as a syntax error.
  auto skipSpace = [&] {
    while (i < value.size() && isHTTPSpace(value[i])) ++i;
  };
  auto token = [&] {
    size_t b = i;
    while (i < value.size() && isTokenByte(static_cast<unsigned char>(value[i]))) ++i;
    return value.substr(b, i - b);
  };
  skipSpace();
  std::string_view type = token();
  // The "/" must follow the type at once, so "text /html" is rejected.
  if (type.empty() || i >= value.size() || value[i] != '/') return "";
  ++i;
  std::string_view subtype = token();
  if (subtype.empty()) return "";
  // Computed before the parameters are checked but returned only if they all parse: "Text/HTML;
  // charset=utf-8" gives "text/html", while "text/html; charset" gives empty text because the "="
  // is absent.
  std::string essence = asciiLower(std::string(type) + "/" + std::string(subtype));
  // Parameters: each "; name=value" with a token or quoted-string value; a
  // trailing ";" is allowed. Anything else means the value is no media type.
  skipSpace();
  while (i < value.size()) {
    if (value[i] != ';') return "";
    ++i;
    skipSpace();
    // This is where a trailing ";" is accepted. A second ";" straight after the first is not,
    // since the name token would be empty.
    if (i >= value.size()) break;
    if (token().empty() || i >= value.size() || value[i] != '=') return "";
    ++i;
    if (i < value.size() && value[i] == '"') {
      ++i;
      bool closed = false;
      while (i < value.size()) {
        char c = value[i++];
        // A backslash takes the next character with it, so an escaped quote does not close the
        // string. A backslash as the last character leaves the string open, and the value is
        // rejected.
        if (c == '\\' && i < value.size())
          ++i;
        else if (c == '"') {
          closed = true;
          break;
        }
      }
      if (!closed) return "";
    } else if (token().empty()) {
      return "";
    }
    skipSpace();
  }
  return essence;
}

}  // namespace molvex::pelorin
