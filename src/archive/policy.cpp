/*
 * Holds the rules as a value: their defaults, their JSON form, the check that they are usable and
 * the arithmetic for the end of a retention period. decodePolicy checks member types but not
 * ranges, so a decoded policy still needs validate before its amount and unit can be relied on.
 * validate and retentionUntil must count months the same way, since the first predicts the year
 * the second would reach.
 */
#include "archive/policy.h"

#include <ctime>

#include "archive/messages.h"

namespace molvex::archive {

namespace {

using namespace std::chrono;

Result<bool> boolMember(const json::Object& o, std::string_view key, bool fallback) {
  const json::Value* v = o.find(key);
  if (!v) return fallback;
  if (!v->isBool()) return fail(msg::kBadPolicyJSON, ErrorKind::Invalid);
  return v->asBool();
}

Result<std::string> stringMember(const json::Object& o, std::string_view key, std::string fallback) {
  const json::Value* v = o.find(key);
  if (!v) return fallback;
  if (!v->isString()) return fail(msg::kBadPolicyJSON, ErrorKind::Invalid);
  return v->asString();
}

// The calendar day in the process's local time zone, so a moment near midnight may belong to
// another day than in UTC. tm counts years from 1900 and months from 0.
year_month_day localDate(SystemTime t) {
  std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return year_month_day{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                        day{static_cast<unsigned>(tm.tm_mday)}};
}

}  // namespace

Policy defaultPolicy() { return Policy{true, true, true, true, 3, "years", "approved"}; }

year_month_day Policy::retentionUntil(year_month_day start) const {
  if (RetentionUnit == "days") {
    return year_month_day{sys_days{start} + days{RetentionAmount}};
  }
  // A unit other than "days" or "years" counts as months here; validate is what rejects unknown
  // units.
  int64_t months = RetentionAmount;
  if (RetentionUnit == "years") months *= 12;
  // First day of the target month, then the start's day clamped to its length.
  int64_t index = int64_t{static_cast<int>(start.year())} * 12 + (static_cast<unsigned>(start.month()) - 1) + months;
  // Rounds towards negative infinity so that the month stays within 1 to 12 before year 0: index
  // -1 gives y = -1 and m = 12, where plain division would give year 0 and month 0.
  int64_t y = index >= 0 ? index / 12 : -((-index + 11) / 12);
  unsigned m = static_cast<unsigned>(index - y * 12) + 1;
  year_month_day_last last{year{static_cast<int>(y)}, month_day_last{month{m}}};
  // 29 February 2024 plus 3 years: index is 2024 * 12 + 1 + 36 = 24325, so y = 2027 and m = 2, and
  // day 29 becomes 28.
  unsigned d = std::min(static_cast<unsigned>(start.day()), static_cast<unsigned>(last.day()));
  return year_month_day{year{static_cast<int>(y)}, month{m}, day{d}};
}

Result<void> Policy::validate() const { return validate(systemClock().now()); }

Result<void> Policy::validate(SystemTime now) const {
  if (RetentionAmount < 1 || RetentionAmount > kMaxRetentionAmount)
    return fail(msg::kRetentionAmount, ErrorKind::Invalid);
  if (RetentionUnit != "days" && RetentionUnit != "months" && RetentionUnit != "years")
    return fail(msg::kRetentionUnit, ErrorKind::Invalid);
  if (RetentionStart != "approved" && RetentionStart != "archived")
    return fail(msg::kRetentionStart, ErrorKind::Invalid);
  // Years beyond 9999 are checked before a civil date is made: std::chrono's
  // year stops at 32767.
  year_month_day start = localDate(now);
  int64_t endYear;
  if (RetentionUnit == "days") {
    endYear = static_cast<int>(retentionUntil(start).year());  // at most ~10,020 years ahead: in range
  } else {
    int64_t months = RetentionUnit == "years" ? RetentionAmount * 12 : RetentionAmount;
    endYear = (int64_t{static_cast<int>(start.year())} * 12 + (static_cast<unsigned>(start.month()) - 1) + months) / 12;
  }
  // The outcome depends on the day of the check: 7974 years pass in 2025, ending in 9999, and fail
  // in 2026.
  if (endYear >= 10000) return fail(msg::kRetentionBeyond, ErrorKind::Invalid);
  return {};
}

Result<Policy> decodePolicy(const json::Value& v, Policy base) {
  if (!v.isObject()) return fail(msg::kBadPolicyJSON, ErrorKind::Invalid);
  const json::Object& o = v.asObject();
  Policy p = base;
  p.ArchiveProtocol = MX_TRY(boolMember(o, "archiveProtocol", base.ArchiveProtocol));
  p.ArchiveAct = MX_TRY(boolMember(o, "archiveAct", base.ArchiveAct));
  // Type-checked even when both newer keys are present. With "archiveScans" false and only
  // "archiveActScans" given as true, protocol scans are off and act scans on; the scan flags of
  // base play no part.
  bool legacy = MX_TRY(boolMember(o, "archiveScans", true));
  p.ArchiveProtocolScans = MX_TRY(boolMember(o, "archiveProtocolScans", legacy));
  p.ArchiveActScans = MX_TRY(boolMember(o, "archiveActScans", legacy));
  if (const json::Value* a = o.find("retentionAmount")) {
    auto n = a->toInt64();
    if (!n) return fail(msg::kBadPolicyJSON, ErrorKind::Invalid);
    p.RetentionAmount = *n;
  }
  p.RetentionUnit = MX_TRY(stringMember(o, "retentionUnit", base.RetentionUnit));
  p.RetentionStart = MX_TRY(stringMember(o, "retentionStart", base.RetentionStart));
  return p;
}

json::Value toJSON(const Policy& p) {
  return json::Object{
      {"archiveProtocol", p.ArchiveProtocol},
      {"archiveAct", p.ArchiveAct},
      {"archiveProtocolScans", p.ArchiveProtocolScans},
      {"archiveActScans", p.ArchiveActScans},
      {"retentionAmount", static_cast<long long>(p.RetentionAmount)},
      {"retentionUnit", p.RetentionUnit},
      {"retentionStart", p.RetentionStart},
  };
}

}  // namespace molvex::archive
