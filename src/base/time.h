// Wall-clock formatting and parsing (RFC 3339 in UTC or local time, the
// compact local forms of file names and log lines) and the clock seam every
// time-dependent component takes, so tests can drive time by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

// The source of the current time and of timed wake-ups, so deadlines and
// schedules can be driven by hand in tests. Implementations are safe to call
// from any thread; now() and steadyNow() never block.
class Clock {
 public:
  using CallId = uint64_t;

  virtual ~Clock();
  virtual SystemTime now() const = 0;
  virtual SteadyTime steadyNow() const = 0;

  // Calls fn once steadyNow() has reached at, on a thread of the clock's own
  // (the system clock's timer thread; a test clock's caller of advance()).
  // When at has passed already, fn may run before callAt returns, so the
  // caller holds no lock that fn takes. fn must be quick and must not wait.
  // The id (never 0) is for cancelCall.
  virtual CallId callAt(SteadyTime at, std::function<void()> fn) const = 0;
  // Drops a call that has not started; one already running is not waited
  // for, so fn must own (or weakly hold) whatever it touches.
  virtual void cancelCall(CallId id) const = 0;
};

// The real clocks of the system; lives for the whole program.
const Clock& systemClock();

}  // namespace molvex
