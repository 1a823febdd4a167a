#include "base/json.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <locale.h>
#include <unordered_map>

#include "base/detail/json_text.h"
#include "base/quote.h"

namespace molvex::json {

namespace detail {

// Lets the reader fill an object's list directly, without the search that Object::set makes for
// each key. Whoever uses it must keep the keys unique.
struct ObjectAccess {
  static std::vector<Member>& members(Object& o) { return o.members_; }
};

}  // namespace detail

namespace {

using detail::utf8SequenceLength;

// Encodes one code point in one to four bytes: the lead byte holds the top bits and each later
// byte six more. U+20AC gives E2 82 AC. Surrogates are not checked here; decodeString replaces
// them before calling.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr char kHex[] = "0123456789abcdef";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Declared ahead because decodeString needs it, while the body stands further down with the
// reader's helpers.
std::optional<uint32_t> hex4(std::string_view s, size_t at);

}  // namespace

namespace detail {

// Returns the length of the number that s begins with, or 0 with *bad set to the offset of the
// offending byte. For "-12.5e3," it returns 7 and leaves the comma to the caller; "01" fails with
// *bad 1. *integer turns false as soon as a fraction or an exponent appears, even if the value is
// whole, as in "1.0". On failure *bad may equal the size, meaning that the text ended too early.
size_t scanNumber(std::string_view s, bool* integer, size_t* bad) {
  size_t i = 0, n = s.size();
  *integer = true;
  if (i < n && s[i] == '-') ++i;
  if (i >= n || !isDigit(s[i])) {
    *bad = i;
    return 0;
  }
  if (s[i] == '0') {
    ++i;
    if (i < n && isDigit(s[i])) {
      *bad = i;
      return 0;
    }  // leading zero
  } else {
    while (i < n && isDigit(s[i])) ++i;
  }
  if (i < n && s[i] == '.') {
    *integer = false;
    ++i;
    if (i >= n || !isDigit(s[i])) {
      *bad = i;
      return 0;
    }
    while (i < n && isDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    *integer = false;
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !isDigit(s[i])) {
      *bad = i;
      return 0;
    }
    while (i < n && isDigit(s[i])) ++i;
  }
  return i;
}

// Appends the decoded string to out and returns the position after the closing quote. A fault
// gives the position to report instead, and out may then hold the part decoded so far. Each round
// copies a run of ordinary bytes in one append, then deals with the single byte that stopped it.
StringEnd decodeString(std::string_view s, size_t pos, std::string& out) {
  // s[pos] == '"'
  const size_t start = pos;
  ++pos;
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const auto faultAt = [](StringFault f, size_t at) { return StringEnd{0, f, at}; };
  for (;;) {
    // A run of bytes that are copied as they are.
    size_t run = pos;
    while (run < n) {
      unsigned char c = b[run];
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c < 0x80) {
        ++run;
        continue;
      }
      size_t len = utf8SequenceLength(b + run, n - run);
      // Length 0 marks a byte that starts no valid sequence; it ends the run and is replaced
      // below.
      if (len == 0) break;
      run += len;
    }
    out.append(s.data() + pos, run - pos);
    pos = run;
    // Reported at the opening quote, since the end of the text would not show which string was
    // left open.
    if (pos >= n) return faultAt(StringFault::Unterminated, start);
    unsigned char c = b[pos];
    if (c == '"') return StringEnd{pos + 1, StringFault::None, 0};
    if (c < 0x20) return faultAt(StringFault::Control, pos);
    if (c >= 0x80) {  // not valid UTF-8: one U+FFFD per byte
      out += kReplacement;
      ++pos;
      continue;
    }
    // A backslash escape.
    size_t esc = pos;
    if (pos + 1 >= n) return faultAt(StringFault::Unterminated, start);
    char e = s[pos + 1];
    pos += 2;
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        auto cp = hex4(s, pos);
        if (!cp) return faultAt(StringFault::BadUnicodeEscape, esc);
        pos += 4;
        if (*cp >= 0xD800 && *cp <= 0xDBFF) {
          // A high surrogate pairs only with an escaped low one right after it;
          // otherwise it alone becomes U+FFFD and what follows is read as usual.
          if (pos + 1 < n && s[pos] == '\\' && s[pos + 1] == 'u') {
            // hex4 checks the bounds itself, so a cut-off second escape gives no value and the
            // first half is replaced alone.
            auto lo = hex4(s, pos + 2);
            if (lo && *lo >= 0xDC00 && *lo <= 0xDFFF) {
              pos += 6;
              appendUtf8(out, 0x10000 + ((*cp - 0xD800) << 10) + (*lo - 0xDC00));
              break;
            }
          }
          out += kReplacement;
        } else if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
          // A low surrogate without a high one before it has no meaning of its own.
          out += kReplacement;
        } else {
          appendUtf8(out, *cp);
        }
        break;
      }
      default:
        return faultAt(StringFault::BadEscape, esc);
    }
  }
}

}  // namespace detail

namespace {

using detail::scanNumber;

// Reads exactly four hex digits at the given place, in either case, so "00e9" gives 0xE9. Fewer
// than four bytes left or any other character gives no value.
std::optional<uint32_t> hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) {
    char c = s[at + i];
    uint32_t d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    v = v << 4 | d;
  }
  return v;
}

// True when the whole of s is one JSON number. The empty string is ruled out first, because
// scanNumber's failure value 0 would equal its size.
bool isNumberText(std::string_view s, bool* integer) {
  size_t bad = 0;
  return !s.empty() && scanNumber(s, integer, &bad) == s.size();
}

// ---------------------------------------------------------------- reader

class Reader {
 public:
  Reader(std::string_view text, ReadLimits limits) : s_(text), limits_(limits) {}

  Result<Value> run();

 private:
  // One open array or object.
  struct Frame {
    // Chooses which of the lists below is in use; the same frame may serve an array and later an
    // object.
    bool isObject = false;
    Array array;
    std::vector<Member> members;
    std::unordered_map<std::string, size_t> index;  // built for large objects
    // Held here while the member's value is read, which may open and close deeper frames in
    // between.
    std::string key;                                // of the member being read
  };

  // Objects with fewer members than this are searched one by one, which spares them the cost of a
  // hash map.
  static constexpr size_t kIndexFrom = 16;

  // Each syntax error is built here, so all are of kind Invalid and end with a byte offset counted
  // from 0.
  std::unexpected<Error> error(std::string_view reason, size_t pos) const {
    std::string text = "некорректный JSON: ";
    text += reason;
    text += " (позиция ";
    text += std::to_string(pos);
    text += ")";
    return fail(std::move(text), ErrorKind::Invalid);
  }
  // Names the byte at pos, or the end of the data. Printable ASCII is shown as it is; a space, a
  // control byte or part of a UTF-8 sequence is shown in hex, so a line feed reads 0x0a and the
  // message stays valid text.
  std::unexpected<Error> unexpected(size_t pos) const {
    if (pos >= s_.size()) return error("неожиданный конец данных", pos);
    unsigned char c = static_cast<unsigned char>(s_[pos]);
    std::string reason;
    if (c > 0x20 && c < 0x7F) {
      reason = "неожиданный символ '";
      reason.push_back(static_cast<char>(c));
      reason += "'";
    } else {
      reason = "неожиданный байт 0x";
      reason.push_back(kHex[c >> 4]);
      reason.push_back(kHex[c & 15]);
    }
    return error(reason, pos);
  }

  // Takes only the four characters JSON counts as white space; isspace would accept more and
  // depends on the locale.
  void skipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }
  bool peekIs(char c) const { return pos_ < s_.size() && s_[pos_] == c; }

  Result<std::string> readString();
  Result<Value> readScalar();
  Result<void> readKey(Frame& f);
  static void addMember(Frame& f, Value v);
  static Value close(Frame& f);

  std::string_view s_;
  ReadLimits limits_;
  size_t pos_ = 0;
};

// Expects pos_ at the opening quote. pos_ moves only on success, and each fault is turned into its
// message at the position decodeString gave.
Result<std::string> Reader::readString() {
  std::string out;
  const detail::StringEnd end = detail::decodeString(s_, pos_, out);
  switch (end.fault) {
    case detail::StringFault::None:
      pos_ = end.next;
      return out;
    case detail::StringFault::Unterminated:
      return error("незакрытая строка", end.at);
    case detail::StringFault::Control:
      return error("управляющий символ в строке", end.at);
    case detail::StringFault::BadUnicodeEscape:
      return error("недопустимая escape-последовательность \\u", end.at);
    case detail::StringFault::BadEscape:
      break;
  }
  return error("недопустимая escape-последовательность", end.at);
}

// Reads a string, literal or number at pos_ and moves past it. What follows is not looked at here:
// in "truefalse" the first word is accepted and run then reports the rest.
Result<Value> Reader::readScalar() {
  if (pos_ >= s_.size()) return unexpected(pos_);
  char c = s_[pos_];
  auto literal = [&](std::string_view word, Value v) -> Result<Value> {
    if (s_.substr(pos_, word.size()) != word) {
      // Point at the first byte that differs.
      size_t i = 0;
      while (pos_ + i < s_.size() && i < word.size() && s_[pos_ + i] == word[i]) ++i;
      // For "trux" this points at offset 3, the x, rather than at the start of the word.
      return unexpected(pos_ + i);
    }
    pos_ += word.size();
    return v;
  };
  switch (c) {
    case '"': {
      auto str = readString();
      if (!str) return std::unexpected(std::move(str).error());
      return Value(std::move(*str));
    }
    case 't':
      return literal("true", Value(true));
    case 'f':
      return literal("false", Value(false));
    case 'n':
      return literal("null", Value());
    default:
      break;
  }
  if (c == '-' || isDigit(c)) {
    bool integer;
    size_t bad = 0;
    size_t len = scanNumber(s_.substr(pos_), &integer, &bad);
    if (len == 0) {
      // scanNumber saw only the text from pos_ on, so its offset is shifted back to the whole
      // input.
      size_t at = pos_ + bad;
      if (at >= s_.size()) return error("неожиданный конец числа", at);
      return error("некорректное число", at);
    }
    // The digits are kept as written, so neither precision nor spelling is lost: 1.50 is written
    // back as 1.50.
    Value v(Number{std::string(s_.substr(pos_, len))});
    pos_ += len;
    return v;
  }
  return unexpected(pos_);
}

// Stores the name in f.key and leaves pos_ at the first byte of the value. It also runs after each
// comma, so in {"a":1,} the closing brace is refused as a missing name.
Result<void> Reader::readKey(Frame& f) {
  // Positioned at the first non-space byte of a member.
  if (!peekIs('"')) {
    if (pos_ >= s_.size()) return unexpected(pos_);
    return error("ожидалось имя поля в кавычках", pos_);
  }
  auto key = readString();
  if (!key) return std::unexpected(std::move(key).error());
  f.key = std::move(*key);
  skipSpace();
  if (!peekIs(':')) {
    if (pos_ >= s_.size()) return unexpected(pos_);
    return error("ожидалось ':' после имени поля", pos_);
  }
  ++pos_;
  skipSpace();
  return {};
}

// Adds the value under f.key. {"a":1,"b":2,"a":3} becomes a:3, b:2. Small objects are searched
// directly; the 16th member builds the index from all members so far, and from then on the index
// alone finds repeats.
void Reader::addMember(Frame& f, Value v) {
  // A repeated key keeps the first position and takes the last value.
  if (f.index.empty() && f.members.size() < kIndexFrom) {
    for (auto& m : f.members) {
      if (m.first == f.key) {
        m.second = std::move(v);
        return;
      }
    }
    f.members.emplace_back(std::move(f.key), std::move(v));
    if (f.members.size() == kIndexFrom) {
      f.index.reserve(kIndexFrom * 2);
      for (size_t i = 0; i < f.members.size(); ++i) f.index.emplace(f.members[i].first, i);
    }
    return;
  }
  // The index stores a copy of the key, so f.key can still be moved into the list below. The size
  // taken here is the position the new member is about to get.
  auto [it, inserted] = f.index.try_emplace(f.key, f.members.size());
  if (!inserted) {
    f.members[it->second].second = std::move(v);
    return;
  }
  f.members.emplace_back(std::move(f.key), std::move(v));
}

// The frame's lists are scratch space kept for the next container at this
// depth; the value gets lists of exactly its size, one allocation each.
Value Reader::close(Frame& f) {
  if (!f.isObject) {
    Array a;
    a.reserve(f.array.size());
    std::move(f.array.begin(), f.array.end(), std::back_inserter(a));
    f.array.clear();
    return Value(std::move(a));
  }
  Object o;
  std::vector<Member>& members = detail::ObjectAccess::members(o);
  members.reserve(f.members.size());
  std::move(f.members.begin(), f.members.end(), std::back_inserter(members));
  f.members.clear();
  // addMember takes an empty index as the sign of a small object; entries left over would point
  // the next object at positions it does not have.
  f.index.clear();
  return Value(std::move(o));
}

// Alternates between two steps: read a value or open a container, then hand each finished value to
// its parent. In [1,{"a":2}] the 1 goes into the array, the brace opens a second frame, the 2
// joins it under "a", and the closed object then goes into the array as one value. Nesting costs
// frames, not call stack.
Result<Value> Reader::run() {
  if (s_.size() > limits_.maxBytes) return error("превышен размер", limits_.maxBytes);
  // Frames stay allocated when their container closes (see close()); the
  // open ones are frames[0, depth).
  std::vector<Frame> frames;
  size_t depth = 0;
  skipSpace();
  Value v;
  for (;;) {
    // Read one value at pos_ (space already skipped): either a scalar, or the
    // opening of a container, whose first element is then read the same way.
    char c = pos_ < s_.size() ? s_[pos_] : '\0';
    // At the end of the text c is a zero byte, which falls through to readScalar and is reported
    // there as the end of the data.
    if (c == '[' || c == '{') {
      // With maxDepth 2, "[[[" fails at position 2. Scalars do not count as a level.
      if (depth >= limits_.maxDepth) return error("слишком глубокая вложенность", pos_);
      ++pos_;
      // A new frame is needed only when this depth is reached for the first time. Growing the
      // vector may move the frames, so references to them are taken afresh after it.
      if (depth == frames.size()) frames.emplace_back();
      Frame& f = frames[depth++];
      f.isObject = c == '{';
      skipSpace();
      // An empty container is closed here because the loop otherwise expects an element. That is
      // also why [1,] fails: after a comma the bracket is read as a value.
      if (peekIs(f.isObject ? '}' : ']')) {
        ++pos_;
        v = close(f);
        --depth;
      } else {
        if (f.isObject) MX_CHECK(readKey(f));
        continue;
      }
    } else {
      v = MX_TRY(readScalar());
    }
    // v is complete: hand it to the enclosing containers, closing those that
    // end here, until one expects another element.
    for (;;) {
      // No container is open, so v is the whole document and only white space may follow.
      if (depth == 0) {
        skipSpace();
        if (pos_ != s_.size()) return error("лишние данные после значения", pos_);
        return v;
      }
      Frame& f = frames[depth - 1];
      if (f.isObject)
        addMember(f, std::move(v));
      else
        f.array.push_back(std::move(v));
      skipSpace();
      if (peekIs(',')) {
        ++pos_;
        skipSpace();
        if (f.isObject) MX_CHECK(readKey(f));
        // Back to the outer loop, with pos_ at the next element.
        break;
      }
      if (peekIs(f.isObject ? '}' : ']')) {
        ++pos_;
        v = close(f);
        --depth;
        // The closed container is now itself the finished value and goes to the frame one level
        // up.
        continue;
      }
      if (pos_ >= s_.size()) return unexpected(pos_);
      return error(f.isObject ? "ожидалась ',' или '}'" : "ожидалась ',' или ']'", pos_);
    }
  }
}

// ---------------------------------------------------------------- writer

class Writer {
 public:
  // Keeps references to both arguments, so the string and the options must outlive the writer.
  Writer(std::string& out, const WriteOptions& o) : out(out), o_(o) {}

  void value(const Value& v, int depth);
  void string(std::string_view s);
  void members(const Object& o, int depth);
  std::string& out;

 private:
  // depth is the level of the object; its members stand one level deeper. Without an indent there
  // are neither line breaks nor a space after the colon.
  void member(const Member& m, bool first, int depth) {
    if (!first) out.push_back(',');
    if (o_.indent > 0) newline(depth + 1);
    string(m.first);
    out.push_back(':');
    if (o_.indent > 0) out.push_back(' ');
    value(m.second, depth + 1);
  }
  void newline(int depth) {
    out.push_back('\n');
    // An indent of 2 at depth 3 gives six spaces.
    out.append(static_cast<size_t>(o_.indent) * depth, ' ');
  }
  const WriteOptions& o_;
};

// The ASCII bytes a string copies as they are, per escape setting (index:
// 1 for escapeHTML, 2 for escapeSlash).
struct PlainBytes {
  bool plain[256] = {};
};

// Bytes from 0x80 up stay false along with the control bytes, which makes quote check them as
// UTF-8 instead of copying them blindly.
constexpr PlainBytes plainBytes(bool html, bool slash) {
  PlainBytes t;
  for (int c = 0x20; c < 0x80; ++c)
    t.plain[c] = c != '"' && c != '\\' && !(html && (c == '<' || c == '>' || c == '&')) && !(slash && c == '/');
  return t;
}

// The order must match the index made in plainFor: HTML adds 1 and the slash adds 2, so both
// together pick the last table.
constexpr PlainBytes kPlainBytes[4] = {plainBytes(false, false), plainBytes(true, false), plainBytes(false, true),
                                       plainBytes(true, true)};

const bool* plainFor(const WriteOptions& o) {
  return kPlainBytes[(o.escapeHTML ? 1 : 0) | (o.escapeSlash ? 2 : 0)].plain;
}

// One string quoted and escaped into out: a std::string, or a SizeCounter
// that only counts what would be written.
template <class Out>
void quote(Out& out, std::string_view s, const bool* plain) {
  // Like decodeString, copies runs of bytes that need no change with one append and then escapes
  // the byte that ended the run. The table alone decides which ASCII bytes stop a run.
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.push_back('"');
  size_t i = 0;
  while (i < n) {
    size_t run = i;
    while (run < n) {
      unsigned char c = b[run];
      if (plain[c]) {
        ++run;
        continue;
      }
      if (c < 0x80) break;
      size_t len = utf8SequenceLength(b + run, n - run);
      if (len == 0) break;
      // U+2028 and U+2029 are valid in JSON, but older JavaScript took them for line ends inside a
      // string, so they end the run and are escaped.
      if (len == 3 && c == 0xE2 && b[run + 1] == 0x80 && (b[run + 2] == 0xA8 || b[run + 2] == 0xA9)) break;
      run += len;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= n) break;
    unsigned char c = b[i];
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      // Reached only with escapeSlash set; otherwise the table lets the slash pass within a run.
      case '/':
        out += "\\/";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      ++i;
    } else if (c == 0xE2 && utf8SequenceLength(b + i, n - i) == 3) {  // U+2028, U+2029
      // A valid three-byte sequence starting with E2 stops a run only if it is one of these two,
      // so the last byte tells them apart.
      out += b[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      // A byte that is not valid UTF-8. One escape is written per byte, as the reader puts in one
      // U+FFFD per byte.
      out += "\\ufffd";
      ++i;
    }
  }
  out.push_back('"');
}

void Writer::string(std::string_view s) { quote(out, s, plainFor(o_)); }

// Writes v and, through recursion, all it holds. depth is the nesting level of v itself and
// matters only for the indent.
void Writer::value(const Value& v, int depth) {
  switch (v.type()) {
    case Type::Null:
      out += "null";
      return;
    case Type::Bool:
      out += v.asBool() ? "true" : "false";
      return;
    case Type::Number:
      out += v.asNumber().text;
      return;
    case Type::String:
      string(v.asString());
      return;
    case Type::Array: {
      const Array& a = v.asArray();
      // Empty arrays and objects stay on one line even when an indent is set.
      if (a.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out.push_back(',');
        if (o_.indent > 0) newline(depth + 1);
        value(a[i], depth + 1);
      }
      // The closing bracket goes back to the level of the line that opened it.
      if (o_.indent > 0) newline(depth);
      out.push_back(']');
      return;
    }
    case Type::Object: {
      const Object& o = v.asObject();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      members(o, depth);
      if (o_.indent > 0) newline(depth);
      out.push_back('}');
      return;
    }
  }
}

// Writes the members without the braces. Because nested objects come through here too, sortKeys
// orders each level of the tree.
void Writer::members(const Object& o, int depth) {
  // Only a sorted object needs an order of its own.
  if (!o_.sortKeys) {
    bool first = true;
    for (const Member& m : o) {
      member(m, first, depth);
      first = false;
    }
    return;
  }
  std::vector<const Member*> sorted;
  sorted.reserve(o.size());
  for (const Member& m : o) sorted.push_back(&m);
  // Sorted by bytes, not by language, so "B" comes before "a". Only pointers move; the object
  // keeps its own order.
  std::sort(sorted.begin(), sorted.end(), [](const Member* x, const Member* y) { return x->first < y->first; });
  for (size_t i = 0; i < sorted.size(); ++i) member(*sorted[i], i == 0, depth);
}

locale_t cLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

// ---------------------------------------------------------------- Object

Object::Object(std::initializer_list<Member> members) {
  members_.reserve(members.size());
  // Going through set keeps the keys unique: a repeated key stays in its first place with its last
  // value.
  for (const Member& m : members) set(m.first, m.second);
}

// A plain walk over the list. The pointer holds only until members are added or removed.
const Value* Object::find(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

Value* Object::find(std::string_view key) {
  for (Member& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

// Replaces the value in place or appends a new member. The reference it returns may dangle after
// the next insertion, as the list can move when it grows.
Value& Object::set(std::string key, Value v) {
  if (Value* existing = find(key)) {
    *existing = std::move(v);
    return *existing;
  }
  members_.emplace_back(std::move(key), std::move(v));
  return members_.back().second;
}

bool Object::erase(std::string_view key) {
  auto it = std::find_if(members_.begin(), members_.end(), [&](const Member& m) { return m.first == key; });
  if (it == members_.end()) return false;
  // Closes the gap instead of swapping in the last member, so the order of the others stays.
  members_.erase(it);
  return true;
}

// Member order does not matter: {"a":1,"b":2} equals {"b":2,"a":1}.
bool Object::operator==(const Object& other) const {
  if (members_.size() != other.members_.size()) return false;
  // The usual case first: the same keys in the same order.
  size_t i = 0;
  for (; i < members_.size(); ++i) {
    if (members_[i].first != other.members_[i].first) break;
    // With unique keys no later member could match this one, so a different value settles the
    // answer.
    if (!(members_[i].second == other.members_[i].second)) return false;
  }
  if (i == members_.size()) return true;
  // Otherwise match the rest by key (keys within an object are unique).
  std::vector<const Member*> a, b;
  // The first i members already matched on both sides, so only the tails are sorted and compared.
  for (size_t j = i; j < members_.size(); ++j) {
    a.push_back(&members_[j]);
    b.push_back(&other.members_[j]);
  }
  auto byKey = [](const Member* x, const Member* y) { return x->first < y->first; };
  std::sort(a.begin(), a.end(), byKey);
  std::sort(b.begin(), b.end(), byKey);
  for (size_t j = 0; j < a.size(); ++j) {
    if (a[j]->first != b[j]->first || !(a[j]->second == b[j]->second)) return false;
  }
  return true;
}

// ---------------------------------------------------------------- Value

const Value* Value::find(std::string_view key) const {
  // A value that is not an object answers like an object without the key, so callers need not
  // check the type first.
  if (!isObject()) return nullptr;
  return asObject().find(key);
}

// Gives a value only for numbers spelled as integers: "1.0" and "1e3" give none although they are
// whole. Overflow gives none as well, starting at 9223372036854775808.
std::optional<int64_t> Value::toInt64() const {
  if (!isNumber()) return std::nullopt;
  const std::string& t = asNumber().text;
  bool integer = false;
  // from_chars alone would accept leading zeros such as 007, which JSON forbids.
  if (!isNumberText(t, &integer) || !integer) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> Value::toUint64() const {
  if (!isNumber()) return std::nullopt;
  const std::string& t = asNumber().text;
  bool integer = false;
  if (!isNumberText(t, &integer) || !integer) return std::nullopt;
  // from_chars takes no minus sign for unsigned types, so negative spellings are settled here. t
  // has a first character because isNumberText refuses empty text.
  if (t[0] == '-') {
    if (t == "-0") return 0;  // the only negative spelling of a value in range
    return std::nullopt;
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<double> Value::toDouble() const {
  if (!isNumber()) return std::nullopt;
  const std::string& t = asNumber().text;
  bool integer = false;
  // Keeps out spellings that strtod would take but JSON does not have, such as inf, nan and 0x10.
  if (!isNumberText(t, &integer)) return std::nullopt;
  // strtod as in the C locale: out-of-range values give ±HUGE_VAL or the
  // nearest small value, as strtod does.
  locale_t loc = cLocale();
  if (loc == static_cast<locale_t>(0)) return std::nullopt;
  char* end = nullptr;
  // The locale is passed explicitly because plain strtod follows the program's own, where the
  // decimal separator may be a comma and "1.5" would stop after the 1.
  double d = strtod_l(t.c_str(), &end, loc);
  if (end != t.c_str() + t.size()) return std::nullopt;
  return d;
}

bool Value::operator==(const Value& other) const {
  if (type() != other.type()) return false;
  switch (type()) {
    case Type::Null:
      return true;
    case Type::Bool:
      return asBool() == other.asBool();
    case Type::Number:
      return asNumber() == other.asNumber();
    case Type::String:
      return asString() == other.asString();
    case Type::Array: {
      const Array& a = asArray();
      const Array& b = other.asArray();
      if (a.size() != b.size()) return false;
      // Unlike object members, array elements must match position by position.
      for (size_t i = 0; i < a.size(); ++i) {
        if (!(a[i] == b[i])) return false;
      }
      return true;
    }
    case Type::Object:
      return asObject() == other.asObject();
  }
  return false;
}

// ---------------------------------------------------------------- API

Result<Value> parse(std::string_view text, ReadLimits limits) { return Reader(text, limits).run(); }

std::string write(const Value& v, const WriteOptions& options) {
  std::string out;
  writeTo(out, v, options);
  return out;
}

// Appends to out and keeps what it already holds. The final line break belongs to the whole
// document, so writeString does not add one.
void writeTo(std::string& out, const Value& v, const WriteOptions& options) {
  Writer w(out, options);
  w.value(v, 0);
  if (options.trailingNewline) out.push_back('\n');
}

void writeString(std::string& out, std::string_view s, const WriteOptions& options) { Writer(out, options).string(s); }

void writeString(SizeCounter& out, std::string_view s, const WriteOptions& options) {
  // The same template that writes the string does the counting, so both follow the same escape
  // rules.
  quote(out, s, plainFor(options));
}

// Checks the object's own keys only, not those of nested objects. The first unknown key in member
// order is the one reported, and an empty object passes.
Result<void> onlyKeys(const Object& obj, std::initializer_list<std::string_view> allowed) {
  for (const Member& m : obj) {
    if (std::find(allowed.begin(), allowed.end(), std::string_view(m.first)) == allowed.end()) {
      return fail("некорректный JSON: неизвестное поле " + goQuote(m.first), ErrorKind::Invalid);
    }
  }
  return {};
}

}  // namespace molvex::json
