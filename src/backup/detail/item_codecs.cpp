#include "backup/detail/item_codecs.h"

#include <array>
#include <charconv>
#include <cstring>

#include "base/encoding.h"
#include "base/json.h"
#include "base/json_pull.h"
#include "base/text.h"

namespace molvex::backup::detail {
namespace {

constexpr json::WriteOptions kProtocol{.escapeSlash = true};
constexpr json::WriteOptions kRequest{.escapeHTML = true};
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

void appendNumber(std::string& out, int64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

void appendItem(std::string& out, const FileItem& item, const json::WriteOptions& options) {
  out += "{\"path\":";
  json::writeString(out, item.path, options);
  out += ",\"size\":";
  appendNumber(out, item.size);
  out += ",\"mtime\":";
  appendNumber(out, item.mtime);
  out += '}';
}

// A plain decimal integer without sign or leading zero, as the writers
// write sizes and times, at line[at], after key.
bool readNumber(std::string_view line, size_t& at, std::string_view key, int64_t& out) {
  if (line.substr(at, key.size()) != key) return false;
  at += key.size();
  const size_t start = at;
  while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
  if (at == start || (line[start] == '0' && at - start > 1)) return false;
  auto [end, ec] = std::from_chars(line.data() + start, line.data() + at, out);
  return ec == std::errc{} && end == line.data() + at;
}

// 64 lower-case hexadecimal digits into their 32 bytes (sha256Name takes
// only lower case).
bool readDigest(std::string_view hex, FileDigest& out) {
  return hex.size() == 2 * out.size() && lowerHexDecode(hex, out.data());
}

// The tokens of a reply body. Any fault of the tokenizer means the body is
// not in the plain form; the general reader then says what it is.
class Tokens {
 public:
  explicit Tokens(std::string_view body)
      : body_(body),
        reader_(
            [this](char* buf, size_t n) -> Result<size_t> {
              const size_t k = std::min(n, body_.size() - at_);
              std::memcpy(buf, body_.data() + at_, k);
              at_ += k;
              return k;
            },
            {.window = body.size() + 1, .maxDepth = 32}) {}

  bool next(json::Token& t) {
    auto got = reader_.next();
    if (!got) return false;
    t = *got;
    return true;
  }
  bool expect(json::Token want) {
    json::Token t;
    return next(t) && t == want;
  }
  const std::string& text() const { return reader_.text(); }
  std::optional<int64_t> int64() const { return reader_.int64(); }
  // A string that the general reader reads the same: no U+FFFD, which only
  // it might have made of a surrogate escape.
  bool string(std::string_view& out) {
    if (!expect(json::Token::String) || text().find(kReplacement) != std::string::npos) return false;
    out = text();
    return true;
  }
  bool number(int64_t& out) {
    if (!expect(json::Token::Number)) return false;
    auto n = int64();
    if (!n) return false;
    out = *n;
    return true;
  }
  // The rest of a value whose first token was t.
  bool skip(json::Token t) {
    for (int open = 0;;) {
      if (t == json::Token::ArrayStart || t == json::Token::ObjectStart) ++open;
      if (t == json::Token::ArrayEnd || t == json::Token::ObjectEnd) --open;
      if (open == 0) return true;
      if (!next(t)) return false;
    }
  }

 private:
  std::string_view body_;
  size_t at_ = 0;
  json::PullReader reader_;
};

// Which of names a member name is (its index), -1 for none; -2 when it is
// one of them only ignoring letter case, which the general reader would
// take for it.
template <size_t N>
int memberOf(std::string_view name, const std::array<std::string_view, N>& names) {
  for (size_t i = 0; i < N; ++i)
    if (name == names[i]) return static_cast<int>(i);
  for (std::string_view known : names)
    if (equalFoldASCII(name, known)) return -2;
  return -1;
}

// The members of the object that comes next: each known one (by its place
// in names, at most once) read by read(which), others skipped; a name that
// differs from a known one in case alone fails, as the general reading
// does. True when every known member was there and read.
template <size_t N, typename Read>
bool readMembers(Tokens& tokens, const std::array<std::string_view, N>& names, Read read) {
  if (!tokens.expect(json::Token::ObjectStart)) return false;
  unsigned seen = 0;
  for (;;) {
    json::Token t;
    if (!tokens.next(t)) return false;
    if (t == json::Token::ObjectEnd) return seen == (1u << N) - 1;
    const int which = memberOf(tokens.text(), names);
    if (which == -2) return false;
    if (which == -1) {
      if (!tokens.next(t) || !tokens.skip(t)) return false;
      continue;
    }
    if ((seen & (1u << which)) != 0 || !read(which)) return false;
    seen |= 1u << which;
  }
}

// One element of "files", checked against the item sent at its place.
bool readFile(Tokens& tokens, const FileItem& item, FileDigest& digest) {
  static constexpr std::array<std::string_view, 4> kNames = {"path", "size", "mtime", "sha256"};
  return readMembers(tokens, kNames, [&](int which) {
    std::string_view text;
    int64_t n = 0;
    switch (which) {
      case 0:
        return tokens.string(text) && text == item.path;
      case 1:
        return tokens.number(n) && n == item.size;
      case 2:
        return tokens.number(n) && n == item.mtime;
      default:
        return tokens.string(text) && readDigest(text, digest);
    }
  });
}

}  // namespace

void appendProtocolItem(std::string& out, const FileItem& item) { appendItem(out, item, kProtocol); }

bool readProtocolItem(std::string_view line, FileItem& item) {
  constexpr std::string_view kHead = "{\"path\":\"";
  if (!line.starts_with(kHead)) return false;
  size_t at = kHead.size();
  item.path.clear();
  for (;;) {
    size_t run = at;
    while (run < line.size()) {
      const auto c = static_cast<unsigned char>(line[run]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++run;
    }
    item.path.append(line.data() + at, run - at);
    at = run;
    if (at + 1 >= line.size()) return false;
    if (line[at] == '"') {
      ++at;
      break;
    }
    // The escapes a path needs here; any other takes the general reader.
    const char e = line[at + 1];
    if (line[at] != '\\' || (e != '/' && e != '"' && e != '\\')) return false;
    item.path.push_back(e);
    at += 2;
  }
  // The general reader reads bytes that are not UTF-8 as U+FFFD.
  if (!isValidUTF8(item.path)) return false;
  return readNumber(line, at, ",\"size\":", item.size) && readNumber(line, at, ",\"mtime\":", item.mtime) &&
         line.substr(at) == "}";
}

void appendItemsRequest(std::string& out, std::string_view action, std::string_view sid,
                        const std::vector<FileItem>& items) {
  out += "{\"action\":";
  json::writeString(out, action, kRequest);
  if (!sid.empty()) {
    out += ",\"sid\":";
    json::writeString(out, sid, kRequest);
  }
  if (!items.empty()) {
    out += ",\"items\":[";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ',';
      appendItem(out, items[i], kRequest);
    }
    out += ']';
  }
  out += '}';
}

bool readHashesReply(std::string_view body, std::string_view session, const std::vector<FileItem>& items,
                     std::vector<FileDigest>& digests) {
  static constexpr std::array<std::string_view, 4> kNames = {"ok", "syncV", "sid", "files"};
  // The general reader reads bytes that are not UTF-8 as U+FFFD.
  if (!isValidUTF8(body)) return false;
  Tokens tokens(body);
  digests.resize(items.size());
  return readMembers(tokens, kNames,
                     [&](int which) {
                       std::string_view text;
                       int64_t n = 0;
                       switch (which) {
                         case 0:
                           return tokens.expect(json::Token::True);
                         case 1:
                           return tokens.number(n) && n == 2;
                         case 2:
                           return tokens.string(text) && text == session;
                         default:
                           if (!tokens.expect(json::Token::ArrayStart)) return false;
                           for (size_t i = 0; i < items.size(); ++i)
                             if (!readFile(tokens, items[i], digests[i])) return false;
                           return tokens.expect(json::Token::ArrayEnd);
                       }
                     }) &&
         tokens.expect(json::Token::End);
}

FileDigest digestOf(std::string_view hex) {
  FileDigest d{};
  (void)readDigest(hex, d);
  return d;
}

}  // namespace molvex::backup::detail
