/*
 * Checks the arguments of one call in a fixed order: presence, then type, then size, so that an
 * index past the end is refused before the array is read. Views and pointers returned here lead
 * into the caller's array.
 */
#include "base/bound_args.h"

namespace molvex {

Result<void> BoundArgs::count(size_t n) const {
  if (args_.size() != n) return refuse({});
  return {};
}

Result<std::string_view> BoundArgs::textView(size_t i, size_t limit, std::optional<Error> bad) const {
  // The limit counts bytes, not letters: with a limit of 10, five two-byte Cyrillic letters pass
  // and six do not.
  if (i >= args_.size() || !args_[i].isString() || args_[i].asString().size() > limit) return refuse(bad);
  return std::string_view(args_[i].asString());
}

Result<std::string> BoundArgs::text(size_t i, size_t limit, std::optional<Error> bad) const {
  return std::string(MX_TRY(textView(i, limit, std::move(bad))));
}

Result<bool> BoundArgs::flag(size_t i, std::optional<Error> bad) const {
  if (i >= args_.size() || !args_[i].isBool()) return refuse(bad);
  return args_[i].asBool();
}

Result<const json::Value*> BoundArgs::object(size_t i, size_t limit, std::optional<Error> bad) const {
  if (i >= args_.size() || !args_[i].isObject()) return refuse(bad);
  // Only the type is settled above; the size limit is left to value().
  return value(i, limit, bad);
}

Result<const json::Value*> BoundArgs::value(size_t i, size_t limit, std::optional<Error> bad) const {
  if (i >= args_.size()) return refuse(bad);
  // Without a limit the compact form is not made.
  if (limit != kNoLimit && json::compact(args_[i]).size() > limit) return refuse(bad);
  return &args_[i];
}

}  // namespace molvex
