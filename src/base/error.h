// Errors as values. An Error carries the complete Russian sentence a user may
// see, wraps a cause as "prefix: cause", joins several failures one per line,
// and is matched against sentinel values by identity, never by text.
// Errors are immutable and cheap to copy; they may cross threads freely.
#pragma once

#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace molvex {

// A small closed set callers may branch on; the text is for people.
enum class ErrorKind {
  Other,
  NotFound,
  Exists,
  Busy,
  Invalid,
  IO,
  Corrupt,
  Cancelled,
  Timeout,
  Unsupported,
  Permission,
};

class Error {
 public:
  // A new root error. Each constructed error has its own identity, so an
  // error stored in a namespace-scope constant serves as a sentinel.
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Other);

  // A system failure: "context: <Russian description of errno>". The errno
  // value is kept for callers (sysErrno) and the kind follows from it.
  static Error fromErrno(std::string_view context, int err);
  // The same with a kind of its own: where an errno means something else
  // for the call that got it (a file system that lacks a feature gives
  // Unsupported).
  static Error fromErrno(std::string_view context, int err, ErrorKind kind);

  // Several failures of one step; text is theirs, one per line. An empty list
  // is not allowed; a single error is returned unchanged.
  static Error join(std::vector<Error> errors);

  // "prefix: text of this". The result matches everything this matches.
  [[nodiscard]] Error wrap(std::string_view prefix) const;

  // The same error with a different user-facing text, keeping this one as
  // the cause for matching (used where the whole sentence is fixed).
  [[nodiscard]] Error withText(std::string text) const;

  const std::string& text() const;
  // The kind of the innermost cause (the first one for a join).
  ErrorKind kind() const;
  // errno of the innermost system error in the chain, 0 when none.
  int sysErrno() const;

  // True when target (by identity) is this error or stands anywhere in its
  // chain of causes, including every member of a join.
  bool is(const Error& target) const;
  bool isKind(ErrorKind k) const { return kind() == k; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}

// Joins whatever errors are present; an empty result when none.
Result<void> joinResults(std::initializer_list<Result<void>> results);

}  // namespace molvex

// Propagation helpers (GNU statement expressions, supported by g++ and clang).
// MX_TRY(expr) yields the value of a Result<T>, or returns its error.
#define MX_TRY(expr)                                                        \
  ({                                                                        \
    auto mx_try_r_ = (expr);                                                \
    if (!mx_try_r_) return ::std::unexpected(std::move(mx_try_r_).error()); \
    std::move(*mx_try_r_);                                                  \
  })
// MX_CHECK(expr) returns the error of a Result<void>, if any.
#define MX_CHECK(expr)                                                          \
  do {                                                                          \
    auto mx_check_r_ = (expr);                                                  \
    if (!mx_check_r_) return ::std::unexpected(std::move(mx_check_r_).error()); \
  } while (0)
// MX_CHECK_WRAP(expr, prefix) returns the error wrapped as "prefix: cause".
#define MX_CHECK_WRAP(expr, prefix)                                               \
  do {                                                                            \
    auto mx_check_r_ = (expr);                                                    \
    if (!mx_check_r_) return ::std::unexpected(mx_check_r_.error().wrap(prefix)); \
  } while (0)
