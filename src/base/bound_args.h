// The argument decoder of bound calls: the count, the type and the byte size
// of each argument the page passed, every refusal with the method's own
// sentence. Handlers decode first and only then act, so a bad call changes
// nothing. Plain values over the caller's array; not synchronised.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace molvex {

class BoundArgs {
 public:
  // bad: the refusal of every check below unless a check is given its own.
  BoundArgs(const json::Array& args, Error bad) : args_(args), bad_(std::move(bad)) {}

  static constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

  // Exactly n arguments.
  Result<void> count(size_t n) const;
  // Argument i is a string of at most limit bytes.
  Result<std::string> text(size_t i, size_t limit, std::optional<Error> bad = {}) const;
  // The same without a copy; valid while the arguments are.
  Result<std::string_view> textView(size_t i, size_t limit, std::optional<Error> bad = {}) const;
  // Argument i is true or false.
  Result<bool> flag(size_t i, std::optional<Error> bad = {}) const;
  // Argument i is an object of at most limit bytes in compact form.
  Result<const json::Value*> object(size_t i, size_t limit, std::optional<Error> bad = {}) const;
  // Argument i is there, of any type, at most limit bytes in compact form.
  Result<const json::Value*> value(size_t i, size_t limit, std::optional<Error> bad = {}) const;

 private:
  std::unexpected<Error> refuse(const std::optional<Error>& bad) const { return fail(bad ? *bad : bad_); }

  const json::Array& args_;
  Error bad_;
};

}  // namespace molvex
