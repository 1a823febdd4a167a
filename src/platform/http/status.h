// The error of a reply whose HTTP status a caller does not accept. Each
// status has its own sentinel, so the status can be read back from anywhere
// in an error chain however the error was wrapped or re-worded; callers
// give the sentence. Immutable after start-up; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace molvex::http {

// Matches every error made by statusError.
extern const Error ErrStatus;

// An error for status with the caller's sentence. Statuses outside 0-999
// share the sentinel of 0 (statusOf then gives 0).
Error statusError(int status, std::string text);
// "pattern" with the status put in place of its one "%d".
Error statusError(int status, const char* pattern);

// The status of a statusError anywhere in err's chain.
std::optional<int> statusOf(const Error& err);

}  // namespace molvex::http
