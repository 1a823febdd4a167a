/*
 * Checks the conversion between clock values and RFC 3339 text, the formats in local time, and the
 * real and fake clocks. Times count nanoseconds from 1970, so the tests reach to both ends of that
 * range and to times before 1970, where rounding must go down and not towards zero. Tests in local
 * time change TZ for the whole process and go through a fixture that restores it.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_clock.h"

namespace molvex {
namespace {

using namespace std::chrono;

// 2026-12-15T20:08:43Z
constexpr SystemTime kDec15{seconds{1797365323}};

TEST(FormatRFC3339Nano, Table) {
  struct Case {
    SystemTime t;
    const char* want;
  };
  // Trailing zeros of the fraction are dropped, and the point with them if nothing is left: 120 ms
  // gives .12. One nanosecond before 1970 belongs to the last second of 1969.
  const Case cases[] = {
      {SystemTime{}, "1970-01-01T00:00:00Z"},
      {SystemTime{nanoseconds{1}}, "1970-01-01T00:00:00.000000001Z"},
      {SystemTime{milliseconds{120}}, "1970-01-01T00:00:00.12Z"},
      {SystemTime{nanoseconds{999999999}}, "1970-01-01T00:00:00.999999999Z"},
      {kDec15 + microseconds{123400}, "2026-12-15T20:08:43.1234Z"},
      {kDec15, "2026-12-15T20:08:43Z"},
      {SystemTime{seconds{1709208000}}, "2024-02-29T12:00:00Z"},
      {SystemTime{nanoseconds{-1}}, "1969-12-31T23:59:59.999999999Z"},
      {SystemTime{seconds{-86400}}, "1969-12-31T00:00:00Z"},
      {SystemTime::max(), "2262-04-11T23:47:16.854775807Z"},
      {SystemTime::min(), "1677-09-21T00:12:43.145224192Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatRFC3339Nano(c.t), c.want);
}

TEST(FormatRFC3339, WholeSecondsInUTC) {
  // The fraction is cut off, not rounded: 43.999 stays 43.
  EXPECT_EQ(formatRFC3339(kDec15 + milliseconds{999}), "2026-12-15T20:08:43Z");
  EXPECT_EQ(formatRFC3339(SystemTime{nanoseconds{-1}}), "1969-12-31T23:59:59Z");
}

TEST(ParseRFC3339, ValidTable) {
  struct Case {
    const char* text;
    SystemTime want;
  };
  // The offset is subtracted to reach UTC: 23:08:43+03:00 is 20:08:43Z, and 16:38:43-03:30 is the
  // same moment.
  const Case cases[] = {
      {"2026-12-15T20:08:43Z", kDec15},
      {"2026-12-15T23:08:43+03:00", kDec15},
      {"2026-12-15T16:38:43-03:30", kDec15},
      {"2026-12-16T05:08:43+09:00", kDec15},
      {"2026-12-15T20:08:43.1234Z", kDec15 + microseconds{123400}},
      {"2026-12-15T20:08:43.000000001Z", kDec15 + nanoseconds{1}},
      {"2026-12-15T20:08:43.9+00:00", kDec15 + milliseconds{900}},
      {"2026-12-15T20:08:43.000Z", kDec15},
      {"1970-01-01T00:00:00-00:00", SystemTime{}},
      {"1969-12-31T23:59:59.999999999Z", SystemTime{nanoseconds{-1}}},
      {"2024-02-29T12:00:00Z", SystemTime{seconds{1709208000}}},
      {"2000-02-29T00:00:00Z", SystemTime{seconds{951782400}}},
      {"2262-04-11T23:47:16.854775807Z", SystemTime::max()},
      {"1677-09-21T00:12:43.145224192Z", SystemTime::min()},
  };
  for (const auto& c : cases) {
    auto r = parseRFC3339(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(ParseRFC3339, InvalidTable) {
  // Lower-case t and z, a leap second, a fraction of ten digits and an hour of 24 are all refused.
  // The last two entries lie one nanosecond outside the range of the clock.
  const char* cases[] = {
      "",
      "2026-12-15",
      "2026-12-15T20:08:43",
      "2026-12-15 20:08:43Z",
      "2026-12-15t20:08:43Z",
      "2026-12-15T20:08:43z",
      "2026-12-15T20:08:43Z ",
      " 2026-12-15T20:08:43Z",
      "2026-1-15T20:08:43Z",
      "2026/12/15T20:08:43Z",
      "2026-13-01T00:00:00Z",
      "2026-00-01T00:00:00Z",
      "2026-01-00T00:00:00Z",
      "2026-02-29T00:00:00Z",
      "1900-02-29T00:00:00Z",
      "2026-04-31T00:00:00Z",
      "2026-12-15T24:00:00Z",
      "2026-12-15T23:60:00Z",
      "2026-12-31T23:59:60Z",
      "2026-12-15T20:08:43.Z",
      "2026-12-15T20:08:43.1234567891Z",
      "2026-12-15T20:08:43,5Z",
      "2026-12-15T20:08:43+03",
      "2026-12-15T20:08:43+0300",
      "2026-12-15T20:08:43+03:0",
      "2026-12-15T20:08:43+24:00",
      "2026-12-15T20:08:43+03:60",
      "2026-12-15T20:08:43+03:00Z",
      "2026-12-15T20:08:43Z+03:00",
      "+026-12-15T20:08:43Z",
      "2026-12-15T2a:08:43Z",
      "0001-01-01T00:00:00Z",  // before the clock's range
      "9999-12-31T23:59:59Z",  // after the clock's range
      "2262-04-11T23:47:16.854775808Z",
      "1677-09-21T00:12:43.145224191Z",
  };
  for (const char* c : cases) {
    auto r = parseRFC3339(c);
    ASSERT_FALSE(r) << c;
    // All refusals share one text and kind, whichever part of the input was wrong.
    EXPECT_EQ(r.error().text(), "некорректная дата и время");
    EXPECT_TRUE(r.error().isKind(ErrorKind::Invalid));
  }
}

TEST(ParseRFC3339, RoundTripsFormattedTimes) {
  const SystemTime times[] = {
      SystemTime{},
      SystemTime{nanoseconds{1}},
      kDec15 + nanoseconds{123456789},
      kDec15 + milliseconds{120},
      SystemTime{nanoseconds{-1234567891}},
      SystemTime::max(),
  };
  for (SystemTime t : times) {
    EXPECT_EQ(parseRFC3339(formatRFC3339Nano(t)).value(), t) << formatRFC3339Nano(t);
    // The format without a fraction loses it, so the time comes back rounded down, also before
    // 1970.
    EXPECT_EQ(parseRFC3339(formatRFC3339(t)).value(), floor<seconds>(t));
  }
  // Kept out of the loop because its whole second, rounded down, lies before the smallest time and
  // could not be parsed.
  EXPECT_EQ(parseRFC3339(formatRFC3339Nano(SystemTime::min())).value(), SystemTime::min());
}

// Sets TZ for one test and puts the old value back.
class LocalTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Moscow"))
      GTEST_SKIP() << "no time zone data (install tzdata)";
    // Copied into a string, as the pointer from getenv may not outlast the setenv calls in the
    // test.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library takes over a changed TZ for sure only after tzset.
    tzset();
  }
  static void useZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  // No value here makes TearDown remove the variable, which is different from setting it to an
  // empty text.
  std::optional<std::string> saved_;
};

TEST_F(LocalTimeTest, FormatsInTheLocalZone) {
  struct Case {
    const char* zone;
    SystemTime t;
    const char *rfc3339, *compact, *log;
  };
  // Zones with offsets of half an hour, west and east of UTC. In Kolkata 20:08:43 plus 5:30 falls
  // on the next day, so the date has to move as well.
  const Case cases[] = {
      {"Europe/Moscow", kDec15 + milliseconds{700}, "2026-12-15T23:08:43+03:00", "20261215-230843",
       "2026/12/15 23:08:43"},
      {"UTC", kDec15, "2026-12-15T20:08:43Z", "20261215-200843", "2026/12/15 20:08:43"},
      {"America/St_Johns", kDec15, "2026-12-15T16:38:43-03:30", "20261215-163843", "2026/12/15 16:38:43"},
      {"Asia/Kolkata", kDec15, "2026-12-16T01:38:43+05:30", "20261216-013843", "2026/12/16 01:38:43"},
      {"Europe/Moscow", SystemTime{nanoseconds{-1}}, "1970-01-01T02:59:59+03:00", "19700101-025959",
       "1970/01/01 02:59:59"},
  };
  for (const auto& c : cases) {
    useZone(c.zone);
    EXPECT_EQ(formatRFC3339Local(c.t), c.rfc3339) << c.zone;
    EXPECT_EQ(formatLocalCompact(c.t), c.compact) << c.zone;
    EXPECT_EQ(formatLocalLog(c.t), c.log) << c.zone;
    // The offset in the text leads back to the same moment; only the fraction is gone, such as the
    // 700 ms of the first case.
    EXPECT_EQ(parseRFC3339(formatRFC3339Local(c.t)).value(), floor<seconds>(c.t)) << c.zone;
  }
}

TEST(SystemClock, ReadsTheRealClocks) {
  const Clock& c = systemClock();
  EXPECT_EQ(&c, &systemClock());
  auto before = system_clock::now();
  auto wall = c.now();
  // Equal readings are allowed, since two calls can fall within one tick.
  EXPECT_LE(before, wall);
  auto s1 = c.steadyNow();
  EXPECT_LE(s1, c.steadyNow());
}

TEST(FakeClock, MovesOnlyWhenTold) {
  FakeClock fake;
  const Clock& c = fake;
  EXPECT_EQ(formatRFC3339Nano(c.now()), "2026-01-02T03:04:05Z");
  auto s0 = c.steadyNow();
  EXPECT_EQ(c.now(), c.now());

  fake.advance(milliseconds{1500});
  EXPECT_EQ(formatRFC3339Nano(c.now()), "2026-01-02T03:04:06.5Z");
  // advance moves both clocks by the same amount, while set below changes the wall clock only.
  EXPECT_EQ(c.steadyNow() - s0, milliseconds{1500});

  fake.set(kDec15);  // the wall clock jumps, the steady clock does not
  EXPECT_EQ(c.now(), kDec15);
  EXPECT_EQ(c.steadyNow() - s0, milliseconds{1500});

  FakeClock other(SystemTime{});
  EXPECT_EQ(other.now(), SystemTime{});
}

TEST(FakeClock, SafeAcrossThreads) {
  FakeClock fake;
  auto start = fake.steadyNow();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      // The calls of now() run between the updates of other threads, so reads and writes overlap.
      for (int j = 0; j < 1000; ++j) {
        fake.advance(nanoseconds{1});
        (void)fake.now();
      }
    });
  for (auto& t : threads) t.join();
  // 4 threads times 1000 steps of 1 ns. A lost update would leave the sum short.
  EXPECT_EQ(fake.steadyNow() - start, nanoseconds{4000});
}

}  // namespace
}  // namespace molvex
