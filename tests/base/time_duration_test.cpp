#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>

#include "base/duration.h"
#include "base/time.h"

namespace brelvox {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

TEST(Duration, FormatsLikeTheDurationText) {
  struct Case {
    nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {250ms, "250ms"},
      {2200us, "2.2ms"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {5min, "5m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s + 4ms, "1h2m3.004s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.want) << c.d.count();
}

TEST(Duration, ParsesUnitsFractionsAndSigns) {
  struct Case {
    const char* text;
    nanoseconds want;
  };
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"5s", 5s},
      {"+5s", 5s},
      {"-5s", -5s},
      {"1.5s", 1500ms},
      {".5s", 500ms},
      {"5.s", 5s},
      {"1m30s", 90s},
      {"2h45m", 2h + 45min},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"3\xC2\xB5s", 3us},
      {"3\xCE\xBCs", 3us},
      {"1.0000000001s", 1s},  // below a nanosecond is dropped
      {"0.3333333333333333333h", 1200s},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<std::int64_t>::min())},
      {"2562047h47m16.854775807s", nanoseconds(std::numeric_limits<std::int64_t>::max())},
  };
  for (const auto& c : cases) {
    auto got = parse_duration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().text();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

TEST(Duration, RefusesMalformedAndOverflowingText) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"5", "time: missing unit in duration \"5\""},
      {"1m5", "time: missing unit in duration \"1m5\""},
      {"3d", "time: unknown unit \"d\" in duration \"3d\""},
      {"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
      {"2562047h48m", "time: invalid duration \"2562047h48m\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
  };
  for (const auto& c : cases) {
    auto got = parse_duration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().text(), c.error);
  }
}

TEST(Duration, TextRoundTrips) {
  for (nanoseconds d : std::initializer_list<nanoseconds>{0ns, 7ns, 1234567ns, 90s, 3h + 1ns, -45min, nanoseconds(std::numeric_limits<std::int64_t>::min())}) {
    auto back = parse_duration(format_duration(d));
    ASSERT_TRUE(back.has_value()) << format_duration(d);
    EXPECT_EQ(back->count(), d.count());
  }
}

TEST(Time, ZeroValueIsYearOneAndRoundTrips) {
  Time zero;
  EXPECT_TRUE(zero.is_zero());
  EXPECT_EQ(format_rfc3339(zero), "0001-01-01T00:00:00Z");
  auto back = parse_rfc3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->is_zero());
  EXPECT_EQ(*back, zero);
  EXPECT_FALSE(Time::from_unix(0).is_zero());
}

TEST(Time, Rfc3339RoundTripsWithOffsetsAndFractions) {
  struct Case {
    const char* text;
    std::int64_t unix_seconds;
    std::int32_t nanos;
    std::int32_t offset;
    const char* seconds_form;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0, "1970-01-01T00:00:00Z"},
      {"2026-11-05T08:11:26+02:00", 1793859086, 0, 7200, "2026-11-05T08:11:26+02:00"},
      {"2026-11-05T08:11:26-05:30", 1793886086, 0, -19800, "2026-11-05T08:11:26-05:30"},
      {"2024-02-29T23:59:59.5Z", 1709251199, 500000000, 0, "2024-02-29T23:59:59Z"},
      {"1969-12-31T23:59:59.999999999Z", -1, 999999999, 0, "1969-12-31T23:59:59Z"},
      {"0001-01-01T00:00:00.000000001+01:00", Time::kYearOneUnix - 3600, 1, 3600,
       "0001-01-01T00:00:00+01:00"},
      {"9999-12-31T23:59:59.123Z", 253402300799, 123000000, 0, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().text();
    EXPECT_EQ(t->unix_seconds, c.unix_seconds) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
    EXPECT_EQ(t->utc_offset, c.offset) << c.text;
    EXPECT_EQ(format_rfc3339_nano(*t), c.text);
    EXPECT_EQ(format_rfc3339(*t), c.seconds_form);
  }
}

TEST(Time, ReadsLenientFormsAndFormatsMillis) {
  auto t = parse_rfc3339("2026-11-05t08:11:26.1234567891z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->nanos, 123456789);
  EXPECT_EQ(format_rfc3339_nano(*t), "2026-11-05T08:11:26.123456789Z");
  EXPECT_EQ(format_rfc3339_millis(*t), "2026-11-05T08:11:26.123Z");
  EXPECT_EQ(format_rfc3339_millis(t->in_offset(-3600)), "2026-11-05T07:11:26.123-01:00");
  EXPECT_EQ(format_rfc3339_nano(Time::from_unix(0, 120'000'000)), "1970-01-01T00:00:00.12Z");
}

TEST(Time, RefusesMalformedTimes) {
  for (const char* text : {
           "", "2026-11-05", "2026-11-05T08:11:26", "2026-11-05 08:11:26Z", "2026-13-05T08:11:26Z",
           "2026-02-29T08:11:26Z", "2026-04-31T00:00:00Z", "2026-11-05T24:00:00Z", "2026-11-05T23:60:00Z",
           "2026-11-05T23:59:60Z", "2026-11-05T08:11:26.Z", "2026-11-05T08:11:26+0200",
           "2026-11-05T08:11:26+24:00", "2026-11-05T08:11:26Zjunk", "26-11-05T08:11:26Z",
           "2026-11-05T08:11:26+02:00 "}) {
    auto t = parse_rfc3339(text);
    ASSERT_FALSE(t.has_value()) << text;
    EXPECT_NE(t.error().text().find("parsing time"), std::string::npos);
  }
}

TEST(Time, ComparesInstantsAndDoesArithmetic) {
  auto a = parse_rfc3339("2026-11-05T10:00:00+02:00");
  auto b = parse_rfc3339("2026-11-05T08:00:00Z");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->equal(*b));
  EXPECT_FALSE(*a == *b);  // same instant, different offset
  EXPECT_EQ(*a, b->in_offset(7200));
  Time later = a->add(-1500ms);
  EXPECT_TRUE(later.before(*a));
  EXPECT_EQ(format_rfc3339_nano(later), "2026-11-05T09:59:58.5+02:00");
  EXPECT_EQ(a->since(later), 1500ms);
  EXPECT_EQ(later.since(*a), -1500ms);

  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(Time::from_system(now).to_system(), now);
  // Far outside system_clock's range the conversion saturates instead of wrapping.
  EXPECT_EQ(Time{}.to_system(), std::chrono::system_clock::time_point::min());
  EXPECT_EQ(Time::from_unix_millis(-1).unix_millis(), -1);
  EXPECT_EQ(Time::from_unix_millis(-1).nanos, 999'000'000);
}

}  // namespace
}  // namespace brelvox
