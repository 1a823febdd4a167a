/*
 * Checks the texts, dates and retention data kept in records, and builds two derived strings: a
 * normalized key for comparing suggestions and a calendar date in local time. validRetention rests
 * on validDate and validIssueText, and its overload for a Retention passes the fields on to it.
 */
#include "archive/detail/texts.h"

#include <ctime>

#include "base/text.h"

namespace molvex::archive::detail {

bool validIssueText(std::string_view value, size_t limit) {
  if (value.empty() || hasControl(value)) return false;
  size_t count = 0;
  // The limit counts characters, not bytes: two Cyrillic letters take four bytes but count as 2. A
  // text of exactly limit characters passes.
  for (size_t i = 0; i < value.size(); ++count) {
    if (count >= limit) return false;
    i += decodeRune(value, i).len;
  }
  return true;
}

bool validDate(std::string_view v) {
  if (v.size() != 10 || v[4] != '-' || v[7] != '-') return false;
  int parts[3] = {0, 0, 0};
  const size_t starts[3] = {0, 5, 8};
  const size_t lens[3] = {4, 2, 2};
  for (int p = 0; p < 3; ++p) {
    for (size_t i = starts[p]; i < starts[p] + lens[p]; ++i) {
      if (v[i] < '0' || v[i] > '9') return false;
      parts[p] = parts[p] * 10 + (v[i] - '0');
    }
  }
  const int y = parts[0], m = parts[1], d = parts[2];
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap only when divisible by 400, so "2000-02-29" passes and "1900-02-29"
  // does not.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  const int last = (m == 2 && leap) ? 29 : kDays[m - 1];
  return d <= last;
}

bool validRetention(std::string_view until, std::string_view basis, std::string_view actor, const Time& updatedAt) {
  return validDate(until) && validIssueText(basis, kLongTextLimit) && !trimSpace(actor).empty() &&
         updatedAt.has_value();
}

bool validRetention(const Retention& r) { return validRetention(r.Until, r.Basis, r.Actor, r.UpdatedAt); }

std::string suggestionKey(std::string_view value) {
  std::string joined;
  size_t i = 0;
  bool pendingSpace = false;
  while (i < value.size()) {
    Rune r = decodeRune(value, i);
    if (r.valid && isUnicodeSpace(r.cp)) {
      // A space is written only before a later character, so leading and trailing ones vanish and
      // runs shrink to one: "  Act   5 " becomes "act 5".
      pendingSpace = !joined.empty();
    } else {
      if (pendingSpace) joined.push_back(' ');
      pendingSpace = false;
      joined.append(value.substr(i, r.len));
    }
    i += r.len;
  }
  return toLowerSimple(joined);
}

std::string localDate(SystemTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 print as "2025-01".
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

}  // namespace molvex::archive::detail
