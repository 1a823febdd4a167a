// Wall-clock formatting and parsing (RFC 3339 in UTC or local time, the
// compact local forms of file names and log lines) and the clock seam every
// time-dependent component takes, so tests can drive time by hand.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace molvex {

using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

// UTC with the fraction of a second to nanoseconds, trailing zeros dropped
// and no fraction when it is zero: "2026-12-15T20:08:43.1234Z".
std::string formatRFC3339Nano(SystemTime t);
// UTC, whole seconds: "2026-12-15T20:08:43Z".
std::string formatRFC3339(SystemTime t);
// Local time with its UTC offset, whole seconds: "2026-12-15T23:08:43+03:00";
// "Z" when the offset is zero.
std::string formatRFC3339Local(SystemTime t);
// Local "YYYYMMDD-HHMMSS".
std::string formatLocalCompact(SystemTime t);
// Local "YYYY/MM/DD HH:MM:SS", the log line prefix.
std::string formatLocalLog(SystemTime t);

// "YYYY-MM-DDTHH:MM:SS[.fraction of 1-9 digits](Z|+HH:MM|-HH:MM)", with
// upper-case "T" and "Z" and every field in range (leap years included, no
// leap second). Anything else, or a moment the clock type cannot hold,
// gives "некорректная дата и время".
Result<SystemTime> parseRFC3339(std::string_view text);

// The source of the current time. Implementations are safe to call from any
// thread and never block.
class Clock {
 public:
  virtual ~Clock();
  virtual SystemTime now() const = 0;
  virtual SteadyTime steadyNow() const = 0;
};

// The real clocks of the system; lives for the whole program.
const Clock& systemClock();

}  // namespace molvex
