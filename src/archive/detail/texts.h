// Checks of the texts and dates users type into the archive's forms, and the
// comparison key of remembered values. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "archive/store.h"

namespace molvex::archive::detail {

inline constexpr size_t kShortTextLimit = 200;  // recipient, act number
inline constexpr size_t kLongTextLimit = 500;   // every basis, reason and signer

// Not empty, at most limit characters (an invalid byte counts as one), no
// Latin-1 control character. Not trimmed here.
bool validIssueText(std::string_view value, size_t limit);
// Exactly "YYYY-MM-DD", a day that exists, year at least 1.
bool validDate(std::string_view value);
bool validRetention(const Retention& r);
bool validRetention(std::string_view until, std::string_view basis, std::string_view actor, const Time& updatedAt);
// White-space runs as one space, no space at the ends, lower case.
std::string suggestionKey(std::string_view value);
// The local calendar day of t as "YYYY-MM-DD".
std::string localDate(SystemTime t);

}  // namespace molvex::archive::detail
