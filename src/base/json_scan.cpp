/*
 * Reads JSON straight from a string view with one cursor, pos_: the caller asks for the type it
 * expects, and the call either takes it or sets failed_, which stays set until reset(). Nesting
 * lives in two 64-bit masks indexed by depth, so opening a container allocates nothing. wantValue_
 * says whether a value or a separator is due: opening a container or taking a value clears it,
 * nextMember and nextItem set it, and that alternation enforces the order of calls.
 */
#include "base/json_scan.h"

#include <algorithm>
#include <charconv>

#include "base/detail/json_text.h"

namespace molvex::json {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Each open container owns one bit of objects_ and started_, so a limit above 64 would make open()
// shift past the width of uint64_t.
Scanner::Scanner(std::string_view text, size_t maxDepth) : s_(text), maxDepth_(std::min<size_t>(maxDepth, 64)) {}

void Scanner::reset(std::string_view text) {
  s_ = text;
  pos_ = 0;
  depth_ = 0;
  objects_ = started_ = 0;
  wantValue_ = true;
  failed_ = false;
  decoded_.clear();
}

void Scanner::skipSpace() {
  while (pos_ < s_.size()) {
    const char c = s_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// Checks the place but leaves wantValue_ set; the call that takes the value clears it. That is why
// peek() can be repeated.
bool Scanner::valuePlace() {
  if (failed_ || !wantValue_) return bad();
  skipSpace();
  if (pos_ >= s_.size()) return bad();
  return true;
}

Scanner::Kind Scanner::peek() {
  if (!valuePlace()) return Kind::Bad;
  const char c = s_[pos_];
  switch (c) {
    case '"':
      return Kind::String;
    case '{':
      return Kind::Object;
    case '[':
      return Kind::Array;
    case 't':
    case 'f':
      return Kind::Bool;
    case 'n':
      return Kind::Null;
    default:
      if (c == '-' || isDigit(c)) return Kind::Number;
      bad();
      return Kind::Bad;
  }
}

bool Scanner::open(bool object) {
  if (!valuePlace() || s_[pos_] != (object ? '{' : '[') || depth_ >= maxDepth_) return bad();
  ++pos_;
  // For "[{" the array clears bit 0 and the object sets bit 1, so objects_ is 2. Both masks are
  // rewritten because an earlier container closed at this depth leaves its bits behind.
  const uint64_t bit = uint64_t{1} << depth_;
  objects_ = object ? objects_ | bit : objects_ & ~bit;
  started_ &= ~bit;
  ++depth_;
  wantValue_ = false;
  return true;
}

bool Scanner::beginObject() { return open(true); }
bool Scanner::beginArray() { return open(false); }

// Past the separator before the next element of the innermost container:
// more is false at its end, which is then taken.
bool Scanner::separator(char end, bool& more) {
  more = false;
  if (failed_ || wantValue_ || depth_ == 0) return bad();
  const uint64_t bit = uint64_t{1} << (depth_ - 1);
  // Asking for a member inside an array, or an item inside an object, fails here.
  if (((objects_ & bit) != 0) != (end == '}')) return bad();
  skipSpace();
  if (pos_ >= s_.size()) return bad();
  // wantValue_ stays false after the close, since the finished container was itself the value its
  // parent was waiting for.
  if (s_[pos_] == end) {
    ++pos_;
    --depth_;
    return true;
  }
  // A closing bracket right after a comma is not taken as the end: for "[1,]" nextItem() returns
  // true and the value call after it then fails on the bracket.
  if (started_ & bit) {
    if (s_[pos_] != ',') return bad();
    ++pos_;
    skipSpace();
  }
  started_ |= bit;
  more = true;
  return true;
}

bool Scanner::nextMember(std::string_view& name) {
  bool more = false;
  if (!separator('}', more) || !more) return false;
  if (pos_ >= s_.size() || s_[pos_] != '"') return bad();
  wantValue_ = true;  // a name is read like a string value
  if (!string(name)) return false;
  skipSpace();
  if (pos_ >= s_.size() || s_[pos_] != ':') return bad();
  ++pos_;
  wantValue_ = true;
  return true;
}

bool Scanner::nextItem() {
  bool more = false;
  if (!separator(']', more) || !more) return false;
  wantValue_ = true;
  return true;
}

bool Scanner::string(std::string_view& out) {
  if (!valuePlace() || s_[pos_] != '"') return bad();
  const auto* b = reinterpret_cast<const unsigned char*>(s_.data());
  const size_t n = s_.size();
  size_t i = pos_ + 1;
  while (i < n) {
    const unsigned char c = b[i];
    if (c == '"') {
      out = s_.substr(pos_ + 1, i - pos_ - 1);
      pos_ = i + 1;
      wantValue_ = false;
      return true;
    }
    // An escape, a control character or a bad UTF-8 sequence leaves the fast path. pos_ has not
    // moved yet, so decodeString starts again from the opening quote.
    if (c == '\\' || c < 0x20) break;
    if (c < 0x80) {
      ++i;
      continue;
    }
    const size_t len = detail::utf8SequenceLength(b + i, n - i);
    if (len == 0) break;
    i += len;
  }
  // A deque keeps its elements in place when it grows, so views of strings decoded earlier stay
  // valid; a vector would move them.
  std::string& decoded = decoded_.emplace_back();
  const detail::StringEnd end = detail::decodeString(s_, pos_, decoded);
  if (end.fault != detail::StringFault::None) return bad();
  out = decoded;
  pos_ = end.next;
  wantValue_ = false;
  return true;
}

bool Scanner::number(std::string_view& text) {
  if (!valuePlace()) return false;
  bool whole = false;
  size_t at = 0;
  const size_t len = detail::scanNumber(s_.substr(pos_), &whole, &at);
  if (len == 0) return bad();
  text = s_.substr(pos_, len);
  pos_ += len;
  wantValue_ = false;
  return true;
}

bool Scanner::integer(int64_t& out) {
  std::string_view text;
  if (!number(text)) return false;
  int64_t v = 0;
  // A number such as 9223372036854775808, one past the largest int64_t, is reported through ec.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops before a fraction or an exponent.
  if (ec != std::errc() || end != text.data() + text.size()) return bad();
  out = v;
  return true;
}

bool Scanner::boolean(bool& out) {
  if (!valuePlace()) return false;
  const std::string_view rest = s_.substr(pos_);
  // Just the prefix is compared: "truex" passes here, and the x fails at the next separator() or
  // finish().
  if (rest.starts_with("true")) {
    out = true;
    pos_ += 4;
  } else if (rest.starts_with("false")) {
    out = false;
    pos_ += 5;
  } else {
    return bad();
  }
  wantValue_ = false;
  return true;
}

bool Scanner::null() {
  if (!valuePlace() || !s_.substr(pos_).starts_with("null")) return bad();
  pos_ += 4;
  wantValue_ = false;
  return true;
}

// The recursion is bounded by maxDepth_, because open() fails at the limit.
bool Scanner::skip() {
  switch (peek()) {
    case Kind::Null:
      return null();
    case Kind::Bool: {
      bool b = false;
      return boolean(b);
    }
    case Kind::Number: {
      std::string_view text;
      return number(text);
    }
    case Kind::String: {
      // One reused buffer, so skipped string values do not pile up in decoded_ until reset().
      scratch_.clear();
      const detail::StringEnd end = detail::decodeString(s_, pos_, scratch_);
      if (end.fault != detail::StringFault::None) return bad();
      pos_ = end.next;
      wantValue_ = false;
      return true;
    }
    case Kind::Array:
      if (!beginArray()) return false;
      while (nextItem())
        if (!skip()) return false;
      // nextItem() returns false both at the end and on a failure; failed_ tells them apart.
      return !failed_;
    case Kind::Object: {
      if (!beginObject()) return false;
      std::string_view name;
      while (nextMember(name))
        if (!skip()) return false;
      return !failed_;
    }
    case Kind::Bad:
      break;
  }
  return bad();
}

// wantValue_ is still set when no top-level value was read, so an empty text fails too.
bool Scanner::finish() {
  if (failed_ || wantValue_ || depth_ != 0) return bad();
  skipSpace();
  if (pos_ != s_.size()) return bad();
  return true;
}

}  // namespace molvex::json
