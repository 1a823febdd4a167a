/*
 * Checks the archiving policy: its defaults, reading and writing it as JSON, validation, and the
 * date arithmetic behind retention. Most tests start from defaultPolicy() and change only the
 * members under test, so a changed default can show up in several of them. Decoding lays the JSON
 * over a base policy, but the two scan flags do not come from that base. Validation is given a
 * fixed moment where the result depends on the distance to the end of the calendar.
 */
#include "archive/policy.h"

#include <gtest/gtest.h>

#include "archive/messages.h"

namespace molvex::archive {
namespace {

using namespace std::chrono;

TEST(PolicyTest, DefaultPolicyIsValidAndKeepsEverything) {
  Policy p = defaultPolicy();
  EXPECT_TRUE(p.ArchiveProtocol && p.ArchiveAct && p.ArchiveProtocolScans && p.ArchiveActScans);
  EXPECT_EQ(p.RetentionAmount, 3);
  EXPECT_EQ(p.RetentionUnit, "years");
  EXPECT_EQ(p.RetentionStart, "approved");
  EXPECT_TRUE(p.validate().has_value());
}

// One old key sets both scan flags, and a flag's own key wins over it: archiveScans false with
// archiveActScans true gives false and true. With neither key present both flags become true.
TEST(PolicyTest, DecodeOverDefaultsWithLegacyScanKey) {
  struct Case {
    const char* json;
    bool protocolScans, actScans;
  } cases[] = {
      {R"({"archiveScans": false})", false, false},
      {R"({"archiveScans": false, "archiveActScans": true})", false, true},
      {R"({})", true, true},
      {R"({"archiveProtocolScans": false})", false, true},
  };
  for (const Case& c : cases) {
    Policy base = defaultPolicy();
    base.ArchiveActScans = false;  // the scan flags do not keep the base
    // Differs from the default of 3, so the check for 7 below fails if the decoder starts from the
    // defaults instead of the given base.
    base.RetentionAmount = 7;
    auto p = decodePolicy(*json::parse(c.json), base);
    ASSERT_TRUE(p.has_value()) << c.json;
    EXPECT_EQ(p->ArchiveProtocolScans, c.protocolScans) << c.json;
    EXPECT_EQ(p->ArchiveActScans, c.actScans) << c.json;
    EXPECT_EQ(p->RetentionAmount, 7) << c.json;
    EXPECT_TRUE(p->ArchiveProtocol) << c.json;
  }
}

// Values are not converted: "3" is not a number, 3.5 is not cut to 3, 1 is not true, and an array
// is not a policy. Each case gives the same message, so callers cannot tell which member was
// wrong.
TEST(PolicyTest, DecodeRefusesWrongTypes) {
  for (const char* text : {R"({"retentionAmount": "3"})", R"({"retentionAmount": 3.5})", R"({"archiveAct": 1})",
                           R"({"retentionUnit": 5})", R"([])"}) {
    auto p = decodePolicy(*json::parse(text), defaultPolicy());
    ASSERT_FALSE(p.has_value()) << text;
    EXPECT_EQ(p.error().text(), msg::kBadPolicyJSON);
  }
}

// Compares the complete text, so a renamed, added or moved member fails here, as does a changed
// default.
TEST(PolicyTest, WritesEveryMemberInOrder) {
  EXPECT_EQ(json::compact(toJSON(defaultPolicy())),
            R"({"archiveProtocol":true,"archiveAct":true,"archiveProtocolScans":true,"archiveActScans":true,)"
            R"("retentionAmount":3,"retentionUnit":"years","retentionStart":"approved"})");
}

// Units and starts match exactly: "Years" and "approved " with a trailing space are refused. An
// amount of 3659634 passes the amount check and fails only for running past the calendar, while
// 3659635 is refused as an amount.
TEST(PolicyTest, ValidateMessages) {
  struct Case {
    int64_t amount;
    const char* unit;
    const char* start;
    const char* want;  // nullptr: valid
  } cases[] = {
      {0, "years", "approved", msg::kRetentionAmount},
      {3'659'635, "days", "approved", msg::kRetentionAmount},
      {3'659'634, "days", "archived", msg::kRetentionBeyond},
      {2'900'000, "days", "archived", nullptr},
      {7973, "years", "archived", nullptr},
      {7974, "years", "archived", msg::kRetentionBeyond},
      {1, "Years", "approved", msg::kRetentionUnit},
      {1, "months", "approved ", msg::kRetentionStart},
      {9999, "years", "approved", msg::kRetentionBeyond},
      {3'659'634, "months", "approved", msg::kRetentionBeyond},
      {7000, "years", "archived", nullptr},
  };
  // Fixed so the boundary does not move with the clock: 2026 + 7973 is 9999, the last year
  // allowed, and 7974 would give 10000.
  SystemTime now = sys_days{2026y / December / 15} + hours{12};
  for (const Case& c : cases) {
    Policy p = defaultPolicy();
    p.RetentionAmount = c.amount;
    p.RetentionUnit = c.unit;
    p.RetentionStart = c.start;
    auto r = p.validate(now);
    if (!c.want) {
      EXPECT_TRUE(r.has_value()) << c.amount << c.unit;
    } else {
      ASSERT_FALSE(r.has_value()) << c.amount << c.unit;
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
}

// A month or year step that lands on a missing day falls back to the last day of that month: 31
// January plus one month is 28 February in 2023 and 29 February in 2024. Days are counted exactly,
// so 1 January plus 30 days is 31 January. The calendar types of std::chrono do not clamp by
// themselves.
TEST(PolicyTest, RetentionUntilClampsToMonthEnd) {
  struct Case {
    year_month_day start;
    int64_t amount;
    const char* unit;
    year_month_day want;
  } cases[] = {
      {2023y / January / 31, 1, "months", 2023y / February / 28},
      {2024y / January / 31, 1, "months", 2024y / February / 29},
      {2024y / February / 29, 1, "years", 2025y / February / 28},
      {2024y / March / 15, 3, "years", 2027y / March / 15},
      {2024y / January / 1, 30, "days", 2024y / January / 31},
  };
  for (const Case& c : cases) {
    Policy p = defaultPolicy();
    p.RetentionAmount = c.amount;
    p.RetentionUnit = c.unit;
    EXPECT_EQ(p.retentionUntil(c.start), c.want);
  }
}

}  // namespace
}  // namespace molvex::archive
