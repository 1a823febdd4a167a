/*
 * Turns a byte source into JSON tokens one at a time, holding one chunk of input and the text of
 * the latest name, string or number in text_. Each next() call acts on expect_, which records what
 * the grammar allows there, and sets it for the following call; stack_ holds the open brackets.
 * Bytes are looked at through peek(), which refills the buffer and enforces the window, though
 * string() also copies plain runs directly. A failure is kept in err_, so later next() calls
 * return it again.
 */
#include "base/json_pull.h"

#include <charconv>
#include <cstring>

#include "base/text.h"

namespace molvex::json {

namespace {

constexpr size_t kChunk = 64 * 1024;

// Takes an int so that the -1 peek() gives at the end of input fits and counts as neither space
// nor digit.
bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

PullReader::PullReader(ByteSource source, PullLimits limits)
    : source_(std::move(source)), limits_(limits), buf_(kChunk) {}

std::unexpected<Error> PullReader::failWith(Error e) {
  err_ = e;
  return std::unexpected<Error>(std::move(e));
}

// Callers report before taking the offending byte, so the position points at it: in "[1 2]" it is
// 3, the offset of the 2.
std::unexpected<Error> PullReader::syntax(const char* reason) {
  std::string text = "некорректный JSON: ";
  text += reason;
  text += " (позиция " + std::to_string(pos_) + ")";
  return failWith(ErrPullSyntax.withText(std::move(text)));
}

// Gives the next byte without consuming it, or -1 at the end. The buffer is refilled only once
// every byte in it is used, so resetting head_ and tail_ loses nothing. A read of 0 bytes means
// the end, and eof_ keeps the source from being called again.
Result<int> PullReader::peek() {
  if (head_ < tail_) {
    if (pos_ >= windowEnd_) {
      return failWith(
          ErrPullTokenTooLong.withText("слишком длинный элемент JSON (позиция " + std::to_string(pos_) + ")"));
    }
    // Without the cast a byte 0xFF could come out as -1 and pass for the end of input.
    return static_cast<unsigned char>(buf_[head_]);
  }
  if (eof_) return -1;
  if (pos_ >= windowEnd_) {
    return failWith(
        ErrPullTokenTooLong.withText("слишком длинный элемент JSON (позиция " + std::to_string(pos_) + ")"));
  }
  head_ = tail_ = 0;
  auto n = source_(buf_.data(), buf_.size());
  if (!n) return failWith(n.error());
  if (*n == 0) {
    eof_ = true;
    return -1;
  }
  tail_ = *n;
  return static_cast<unsigned char>(buf_[0]);
}

Result<int> PullReader::skipSpace() {
  for (;;) {
    auto c = peek();
    if (!c || !isSpace(*c)) return c;
    take();
  }
}

// Needs the last token to be a Number, as text_ serves names and strings too. "1e3" and "2.0" give
// nothing although they are whole, and so does 9223372036854775808, which overflows.
std::optional<int64_t> PullReader::int64() const {
  if (text_.empty() || text_.find_first_of(".eE") != std::string::npos) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  if (ec != std::errc{} || end != text_.data() + text_.size()) return std::nullopt;
  return v;
}

Result<Token> PullReader::name(bool endAllowed) {
  auto c = skipSpace();
  if (!c) return std::unexpected<Error>(c.error());
  // The end is allowed only straight after '{', so "{}" passes while the '}' in {"a":1,} is
  // refused.
  if (*c == '}' && endAllowed) return close('}');
  if (*c != '"') return syntax(*c < 0 ? "неожиданный конец данных" : "ожидалось имя поля");
  take();
  if (auto s = string(); !s) return std::unexpected<Error>(s.error());
  expect_ = Expect::Colon;
  return Token::Name;
}

Result<Token> PullReader::next() {
  if (err_) return std::unexpected<Error>(*err_);
  // Set before white space and separators are skipped, so they use up the window too. At position
  // 100 with a window of 50, byte 149 is the last one peek() will give.
  windowEnd_ = pos_ + limits_.window;
  switch (expect_) {
    case Expect::Done: {
      auto c = skipSpace();
      if (!c) return std::unexpected<Error>(c.error());
      if (*c < 0) return Token::End;
      return syntax("данные после конца значения");
    }
    case Expect::Value:
      return value();
    case Expect::ValueOrEnd: {
      auto c = skipSpace();
      if (!c) return std::unexpected<Error>(c.error());
      if (*c == ']') return close(']');
      return value();
    }
    case Expect::NameOrEnd:
      return name(true);
    case Expect::Name:
      return name(false);
    case Expect::Colon: {
      auto c = skipSpace();
      if (!c) return std::unexpected<Error>(c.error());
      if (*c != ':') return syntax(*c < 0 ? "неожиданный конец данных" : "ожидалось двоеточие");
      take();
      return value();
    }
    case Expect::CommaOrEnd: {
      auto c = skipSpace();
      if (!c) return std::unexpected<Error>(c.error());
      // stack_ cannot be empty here: valueDone() picks CommaOrEnd only while a bracket is open.
      bool inObject = stack_.back() == '{';
      if (*c == (inObject ? '}' : ']')) return close(static_cast<char>(*c));
      if (*c != ',') return syntax(*c < 0 ? "неожиданный конец данных" : "ожидалась запятая");
      take();
      return inObject ? name(false) : value();
    }
  }
  return syntax("неверное состояние");
}

// After a complete value: the end of the input or a separator next.
void PullReader::valueDone() { expect_ = stack_.empty() ? Expect::Done : Expect::CommaOrEnd; }

// Callers have already matched c to the innermost bracket. The pop must come before valueDone(),
// which reads the stack: in "[[1]]" the first ']' leads to CommaOrEnd, the second to Done.
Result<Token> PullReader::close(char c) {
  take();
  stack_.pop_back();
  valueDone();
  return c == ']' ? Token::ArrayEnd : Token::ObjectEnd;
}

Result<Token> PullReader::value() {
  auto c = skipSpace();
  if (!c) return std::unexpected<Error>(c.error());
  switch (*c) {
    case '[':
    case '{': {
      // Checked before the push, so a maxDepth of 2 accepts "[[1]]" and refuses a third bracket;
      // scalars do not count.
      if (stack_.size() >= limits_.maxDepth) {
        return failWith(
            ErrPullTooDeep.withText("слишком глубокая вложенность JSON (позиция " + std::to_string(pos_) + ")"));
      }
      take();
      stack_.push_back(static_cast<char>(*c));
      expect_ = *c == '[' ? Expect::ValueOrEnd : Expect::NameOrEnd;
      return *c == '[' ? Token::ArrayStart : Token::ObjectStart;
    }
    case '"': {
      take();
      if (auto s = string(); !s) return std::unexpected<Error>(s.error());
      valueDone();
      return Token::String;
    }
    case 't':
    case 'f':
    case 'n': {
      const char* word = *c == 't' ? "true" : *c == 'f' ? "false" : "null";
      if (auto l = literal(word); !l) return std::unexpected<Error>(l.error());
      valueDone();
      return *c == 't' ? Token::True : *c == 'f' ? Token::False : Token::Null;
    }
    case -1:
      return syntax("неожиданный конец данных");
    default:
      if (*c == '-' || isDigit(*c)) {
        if (auto n = number(); !n) return std::unexpected<Error>(n.error());
        valueDone();
        return Token::Number;
      }
      return syntax("неожиданный символ");
  }
}

// Does not look past the last letter: "truex" gives True, and the x is refused by the following
// call.
Result<void> PullReader::literal(const char* word) {
  for (const char* p = word; *p; ++p) {
    auto c = peek();
    if (!c) return std::unexpected<Error>(c.error());
    if (*c != static_cast<unsigned char>(*p)) return syntax("неожиданный символ");
    take();
  }
  return {};
}

Result<void> PullReader::number() {
  text_.clear();
  auto c = peek();
  // Stores the current byte and moves c to the one after it, so the grammar checks below always
  // test an unread byte.
  auto push = [&]() -> Result<int> {
    text_.push_back(static_cast<char>(*c));
    take();
    c = peek();
    return c;
  };
#define MOLVEX_PULL_STEP() \
  if (auto s = push(); !s) return std::unexpected<Error>(s.error())
  if (!c) return std::unexpected<Error>(c.error());
  if (*c == '-') MOLVEX_PULL_STEP();
  if (!c) return std::unexpected<Error>(c.error());
  // A leading zero ends the integer part: "01" yields the number 0, and the 1 then fails as a
  // missing separator.
  if (*c == '0') {
    MOLVEX_PULL_STEP();
  } else if (isDigit(*c)) {
    while (isDigit(*c)) MOLVEX_PULL_STEP();
  } else {
    return syntax("некорректное число");
  }
  if (*c == '.') {
    MOLVEX_PULL_STEP();
    if (!isDigit(*c)) return syntax("некорректное число");
    while (isDigit(*c)) MOLVEX_PULL_STEP();
  }
  if (*c == 'e' || *c == 'E') {
    MOLVEX_PULL_STEP();
    if (*c == '+' || *c == '-') MOLVEX_PULL_STEP();
    if (!isDigit(*c)) return syntax("некорректное число");
    while (isDigit(*c)) MOLVEX_PULL_STEP();
  }
#undef MOLVEX_PULL_STEP
  return {};
}

// Accepts either letter case and leaves surrogates to escape(); "00e9" gives 14 * 16 + 9 = 0xE9.
Result<uint32_t> PullReader::hex4() {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    auto c = peek();
    if (!c) return std::unexpected<Error>(c.error());
    int d = *c >= '0' && *c <= '9'   ? *c - '0'
            : *c >= 'a' && *c <= 'f' ? *c - 'a' + 10
            : *c >= 'A' && *c <= 'F' ? *c - 'A' + 10
                                     : -1;
    if (d < 0) return syntax("некорректная escape-последовательность");
    v = v * 16 + static_cast<uint32_t>(d);
    take();
  }
  return v;
}

// The rest of a string after its opening quote, into text_.
Result<void> PullReader::string() {
  text_.clear();
  for (;;) {
    // A string split across chunks is joined here, since text_ is only appended to; peek() below
    // then refills the buffer or reports the window's end.
    if (head_ < tail_ && pos_ < windowEnd_) {
      // Plain bytes straight from the buffer.
      size_t room = static_cast<size_t>(std::min<uint64_t>(tail_ - head_, windowEnd_ - pos_));
      size_t i = 0;
      while (i < room) {
        unsigned char b = static_cast<unsigned char>(buf_[head_ + i]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        ++i;
      }
      text_.append(buf_.data() + head_, i);
      head_ += i;
      pos_ += i;
    }
    auto c = peek();
    if (!c) return std::unexpected<Error>(c.error());
    if (*c < 0) return syntax("неожиданный конец данных");
    if (*c == '"') {
      take();
      return {};
    }
    if (*c < 0x20) return syntax("управляющий символ в строке");
    if (*c != '\\') continue;  // the window check of peek() passed: more plain bytes
    take();
    if (auto e = escape(); !e) return std::unexpected<Error>(e.error());
  }
}

// One escape after its backslash. A high surrogate pairs only with an
// escaped low one right after it; otherwise it alone becomes U+FFFD and what
// follows is read as usual.
Result<void> PullReader::escape() {
  std::optional<char32_t> high;
  for (;;) {
    auto c = peek();
    if (!c) return std::unexpected<Error>(c.error());
    if (*c != 'u') {
      if (high) appendUTF8(text_, 0xFFFD);
      const char* from = "\"\\/bfnrt";
      const char* to = "\"\\/\b\f\n\r\t";
      // The test for *c > 0 keeps out the end of input and a zero byte, which strchr would match
      // at the terminator of from.
      const char* at = *c > 0 ? std::strchr(from, *c) : nullptr;
      if (at == nullptr) return syntax("некорректная escape-последовательность");
      text_.push_back(to[at - from]);
      take();
      return {};
    }
    take();
    auto u = hex4();
    if (!u) return std::unexpected<Error>(u.error());
    char32_t cp = *u;
    if (high) {
      if (cp >= 0xDC00 && cp <= 0xDFFF) {
        appendUTF8(text_, 0x10000 + ((*high - 0xD800) << 10) + (cp - 0xDC00));
        return {};
      }
      appendUTF8(text_, 0xFFFD);
      high.reset();
    }
    if (cp < 0xD800 || cp > 0xDBFF) {
      appendUTF8(text_, cp);  // a lone low surrogate comes out as U+FFFD
      return {};
    }
    high = cp;
    auto b = peek();
    if (!b) return std::unexpected<Error>(b.error());
    // The byte stays untaken, so string() handles it, even when it is the closing quote.
    if (*b != '\\') {
      appendUTF8(text_, 0xFFFD);
      return {};
    }
    take();
  }
}

}  // namespace molvex::json
