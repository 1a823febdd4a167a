#include "base/time.h"

#include <cstdint>
#include <climits>
#include <cstdio>
#include <ctime>

namespace molvex {

namespace {

using namespace std::chrono;

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil civilFromSeconds(int64_t secs) {
  // Floor division keeps moments before 1970 on the right day.
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  return Civil{static_cast<int>(ymd.year()),         static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),     static_cast<unsigned>(rem / 3600),
               static_cast<unsigned>(rem / 60 % 60), static_cast<unsigned>(rem % 60)};
}

// The system clock counts 64-bit nanoseconds, so every moment it can hold
// lies between the years 1677 and 2262; the clamp only guards the
// four-digit year field should the clock ever widen.
int64_t clampYear(int64_t y) { return y < 0 ? 0 : (y > 9999 ? 9999 : y); }

std::string formatDateTime(const Civil& c, const char* pattern) {
  char buf[64];
  std::snprintf(buf, sizeof buf, pattern, static_cast<int>(clampYear(c.year)), c.month, c.day, c.hour, c.minute,
                c.second);
  return buf;
}

// Whole seconds and the nanoseconds past them (0..999999999), by plain
// integer division: going through chrono's floor overflows near the
// clock's minimum.
void split(SystemTime t, int64_t& secs, int64_t& nanos) {
  int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  secs = ns / 1000000000;
  nanos = ns % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
}

// Local civil time and the zone's offset east of UTC in seconds. Should the
// zone lookup fail, UTC is used, which is still a true statement of the time.
Civil localCivil(SystemTime t, long& offset) {
  int64_t secs, nanos;
  split(t, secs, nanos);
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) {
    offset = 0;
    return civilFromSeconds(secs);
  }
  offset = tm.tm_gmtoff;
  return Civil{static_cast<int64_t>(tm.tm_year) + 1900, static_cast<unsigned>(tm.tm_mon + 1),
               static_cast<unsigned>(tm.tm_mday),       static_cast<unsigned>(tm.tm_hour),
               static_cast<unsigned>(tm.tm_min),        static_cast<unsigned>(tm.tm_sec)};
}

constexpr char kUTCPattern[] = "%04d-%02u-%02uT%02u:%02u:%02u";

// Reads exactly n decimal digits at pos.
bool digits(std::string_view s, size_t pos, size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

}  // namespace

std::string formatRFC3339Nano(SystemTime t) {
  int64_t secs, nanos;
  split(t, secs, nanos);
  std::string out = formatDateTime(civilFromSeconds(secs), kUTCPattern);
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string_view f = frac;
    while (f.back() == '0') f.remove_suffix(1);
    out += f;
  }
  out += 'Z';
  return out;
}

std::string formatRFC3339(SystemTime t) {
  int64_t secs, nanos;
  split(t, secs, nanos);
  return formatDateTime(civilFromSeconds(secs), kUTCPattern) + "Z";
}

std::string formatRFC3339Local(SystemTime t) {
  long offset = 0;
  std::string out = formatDateTime(localCivil(t, offset), kUTCPattern);
  if (offset == 0) return out + "Z";
  char zone[16];
  // Offsets with seconds (old local mean times) show whole minutes; real
  // offsets stay well below a day.
  long minutes = (offset < 0 ? -offset : offset) / 60;
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', static_cast<int>(minutes / 60 % 100),
                static_cast<int>(minutes % 60));
  return out + zone;
}

std::string formatLocalCompact(SystemTime t) {
  long offset = 0;
  return formatDateTime(localCivil(t, offset), "%04d%02u%02u-%02u%02u%02u");
}

std::string formatLocalLog(SystemTime t) {
  long offset = 0;
  return formatDateTime(localCivil(t, offset), "%04d/%02u/%02u %02u:%02u:%02u");
}

Result<SystemTime> parseRFC3339(std::string_view s) {
  auto bad = [] { return fail("некорректная дата и время", ErrorKind::Invalid); };
  // The longest valid text: 19 + 10 (fraction) + 6 (offset).
  if (s.size() < 20 || s.size() > 35) return bad();
  unsigned y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d) ||
      s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, sec))
    return bad();
  year_month_day ymd{year{static_cast<int>(y)}, month{mo}, day{d}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad();

  size_t pos = 19;
  int64_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (++n > 9) return bad();
      nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
    }
    if (n == 0) return bad();
    for (; n < 9; ++n) nanos *= 10;
  }

  int64_t offset = 0;
  std::string_view zone = s.substr(pos);
  if (zone == "Z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    unsigned oh, om;
    if (!digits(zone, 1, 2, oh) || !digits(zone, 4, 2, om) || oh > 23 || om > 59) return bad();
    offset = (static_cast<int64_t>(oh) * 60 + om) * 60;
    if (zone[0] == '-') offset = -offset;
  } else {
    return bad();
  }

  int64_t secs =
      static_cast<int64_t>(sys_days{ymd}.time_since_epoch().count()) * 86400 + h * 3600 + mi * 60 + sec - offset;
  // The clock's range ends at fractions of a second, so the check is made
  // on the full nanosecond count.
  __int128 total = static_cast<__int128>(secs) * 1000000000 + nanos;
  if (total < INT64_MIN || total > INT64_MAX) return bad();
  return SystemTime{duration_cast<system_clock::duration>(nanoseconds{static_cast<int64_t>(total)})};
}

}  // namespace molvex
