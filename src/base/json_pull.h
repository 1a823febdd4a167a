// A pull tokenizer for JSON too large to hold: the text comes from a byte
// source in chunks and is handed out one token at a time, so memory is
// bounded by the token window and the nesting depth, never by the input.
// Numbers stay their exact decimal text; nothing may follow the top-level
// value. One PullReader belongs to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace molvex::json {

// Sentinels the errors of the tokenizer match (Error::is); their texts say
// where reading stopped ("(позиция N)", a byte offset of the input).
inline const Error ErrPullSyntax{"некорректный JSON", ErrorKind::Invalid};
inline const Error ErrPullTokenTooLong{"слишком длинный элемент JSON", ErrorKind::Invalid};
inline const Error ErrPullTooDeep{"слишком глубокая вложенность JSON", ErrorKind::Invalid};

enum class Token {
  ArrayStart,
  ArrayEnd,
  ObjectStart,
  ObjectEnd,
  Name,  // a member name; its value is the next token
  String,
  Number,
  True,
  False,
  Null,
  End,  // the input ended cleanly after the top-level value
};

struct PullLimits {
  // A token, with the white space and separators before it, must end
  // within this many bytes of where the previous token ended.
  size_t window = 65'536;
  // Open arrays and objects at once.
  size_t maxDepth = 256;
};

// Up to n bytes into buf; 0 only at the end of the input.
using ByteSource = std::function<Result<size_t>(char* buf, size_t n)>;

class PullReader {
 public:
  explicit PullReader(ByteSource source, PullLimits limits = {});

  // The next token. Every failure is sticky: a syntax error, a token past
  // the window or nesting past the depth (the sentinels above), or the
  // source's own error, which is returned as it came.
  [[nodiscard]] Result<Token> next();

  // The last Name or String, unescaped (bytes that are not UTF-8 stay as
  // they are; a lone surrogate escape becomes U+FFFD), or the last Number
  // as written.
  const std::string& text() const { return text_; }
  // The last Number when it is written as an integer (no fraction or
  // exponent) that fits a signed 64-bit value.
  std::optional<int64_t> int64() const;
  // Bytes of the input taken so far.
  uint64_t position() const { return pos_; }
  // Arrays and objects open now.
  size_t depth() const { return stack_.size(); }

 private:
  enum class Expect { Value, ValueOrEnd, NameOrEnd, Name, Colon, CommaOrEnd, Done };

  // The byte at the current position, or -1 at the end of the input.
  Result<int> peek();
  void take() {
    ++head_;
    ++pos_;
  }
  Result<int> skipSpace();
  Result<Token> value();
  Result<Token> name(bool endAllowed);
  Result<Token> close(char c);
  void valueDone();
  Result<void> string();
  Result<void> escape();
  Result<void> number();
  Result<void> literal(const char* word);
  Result<uint32_t> hex4();
  std::unexpected<Error> syntax(const char* reason);
  std::unexpected<Error> failWith(Error e);

  ByteSource source_;
  PullLimits limits_;
  std::vector<char> buf_;
  size_t head_ = 0;
  size_t tail_ = 0;
  uint64_t pos_ = 0;
  uint64_t windowEnd_ = 0;
  bool eof_ = false;
  std::optional<Error> err_;
  std::vector<char> stack_;  // '[' or '{' per open container
  Expect expect_ = Expect::Value;
  std::string text_;
};

}  // namespace molvex::json
