#include "platform/runtime/time.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ondrel {
namespace {

constexpr std::int64_t NOON_2025_06_01 = 1'748'779'200;

Instant at(std::int64_t seconds, std::uint32_t nanos = 0) {
  return Instant::from_unix(seconds, nanos).value();
}

TEST(Rfc3339Reader, AcceptsEveryDocumentedForm) {
  struct Case {
    std::string text;
    Instant expected;
  };
  const Case cases[] = {
      {"2025-06-01T12:00:00Z", at(NOON_2025_06_01)},
      {"2025-06-01t12:00:00z", at(NOON_2025_06_01)},
      {"2025-06-01 12:00:00Z", at(NOON_2025_06_01)},
      {"2025-06-01T12:00:00UTC", at(NOON_2025_06_01)},
      {"2025-06-01T12:00:00uTc", at(NOON_2025_06_01)},
      {"2025-06-01T12:00:00+00:00", at(NOON_2025_06_01)},
      {"2025-06-01T12:00:00-00:00", at(NOON_2025_06_01)},
      {"2025-06-01t12:30:00+02:00", at(NOON_2025_06_01 - 2 * 3600 + 30 * 60)},
      {"2025-06-01T12:00:00-05:30", at(NOON_2025_06_01 + 5 * 3600 + 30 * 60)},
      {"2025-06-01T12:00:00+23:59", at(NOON_2025_06_01 - 23 * 3600 - 59 * 60)},
      // The offset moves the instant into the previous day and year.
      {"2025-01-01T00:30:00+01:00", at(1'735'687'800)},
      // White space before each "-", ":" and the offset, and after the offset.
      {"2025 -06\t-01T12 :00 :00 Z", at(NOON_2025_06_01)},
      {"2025-06-01T12:00:00.5 +02 :00", at(NOON_2025_06_01 - 2 * 3600, 500'000'000)},
      {"2025-06-01T12:00:00Z \t\r\n", at(NOON_2025_06_01)},
      // Fractions of any length; digits past the ninth are dropped, not rounded.
      {"2025-06-01T12:00:00.1Z", at(NOON_2025_06_01, 100'000'000)},
      {"2025-06-01T12:00:00.12Z", at(NOON_2025_06_01, 120'000'000)},
      {"2025-06-01T12:00:00.123Z", at(NOON_2025_06_01, 123'000'000)},
      {"2025-06-01T12:00:00.0001Z", at(NOON_2025_06_01, 100'000)},
      {"2025-06-01T12:00:00.123456Z", at(NOON_2025_06_01, 123'456'000)},
      {"2025-06-01T12:00:00.12345678Z", at(NOON_2025_06_01, 123'456'780)},
      {"2025-06-01T12:00:00.123456789Z", at(NOON_2025_06_01, 123'456'789)},
      {"2025-06-01T12:00:00.9999999999999Z", at(NOON_2025_06_01, 999'999'999)},
      {"2025-06-01T12:00:00.000000001Z", at(NOON_2025_06_01, 1)},
      // Leap days, including the 400-year rule.
      {"2024-02-29T00:00:00Z", at(1'709'164'800)},
      {"2000-02-29T23:59:59Z", at(951'868'799)},
      {"1969-12-31T23:59:59Z", at(-1)},
      // The ends of the range.
      {"0000-01-01T00:00:00Z", at(Instant::MIN_UNIX_SECONDS)},
      {"9999-12-31T23:59:59.999999999Z", at(Instant::MAX_UNIX_SECONDS, 999'999'999)},
      {"0000-01-01T00:30:00+00:30", at(Instant::MIN_UNIX_SECONDS)},
  };
  for (const Case& c : cases) {
    const Result<Instant> read = parse_rfc3339(c.text);
    ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().message();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

TEST(Rfc3339Reader, RefusesWithAOneLineReason) {
  constexpr std::string_view END = "premature end of input";
  constexpr std::string_view INVALID = "input contains invalid characters";
  constexpr std::string_view RANGE = "input is out of range";
  constexpr std::string_view TRAILING = "trailing input";
  struct Case {
    std::string text;
    std::string_view reason;
  };
  const Case cases[] = {
      {"", END},
      {"2025-06-01", END},
      {"2025-06-01T12:00", END},
      {"2025-06-01T12:00:00", END},
      {"2025-06-01T12:00:00 ", END},
      {"2025-06-01T12:00:00.", END},
      {"2025-06-01T12:00:00+02", END},
      {"2025-06-01T12:00:00+02:0", END},
      {"2025-06-01T12:00:00UT", END},
      {" 2025-06-01T12:00:00Z", INVALID},
      {"25-06-01T12:00:00Z", INVALID},
      {"2025/06/01T12:00:00Z", INVALID},
      {"2025-6-01T12:00:00Z", INVALID},
      {"2025- 06-01T12:00:00Z", INVALID},
      {"2025-06-01X12:00:00Z", INVALID},
      {"2025-06-01  12:00:00Z", INVALID},
      {"2025-06-01T12:00:00.Z", INVALID},
      {"2025-06-01T12:00:00,5Z", INVALID},
      {"2025-06-01T12:00:00+0200", INVALID},
      {"2025-06-01T12:00:00+2:00", INVALID},
      {"2025-06-01T12:00:00UTX", INVALID},
      {"2025-06-01T12:00:00GMT", INVALID},
      {std::string("2025-06-01T12:00:00\0Z", 21), INVALID},
      {"2025-00-01T12:00:00Z", RANGE},
      {"2025-13-01T12:00:00Z", RANGE},
      {"2025-06-00T12:00:00Z", RANGE},
      {"2025-01-32T12:00:00Z", RANGE},
      {"2025-04-31T12:00:00Z", RANGE},
      {"2023-02-29T12:00:00Z", RANGE},
      {"1900-02-29T12:00:00Z", RANGE},
      {"2025-06-01T24:00:00Z", RANGE},
      {"2025-06-01T12:60:00Z", RANGE},
      {"2025-06-01T23:59:60Z", RANGE},
      {"2025-06-01T12:00:00+24:00", RANGE},
      {"2025-06-01T12:00:00+02:60", RANGE},
      {"0000-01-01T00:00:00+00:01", RANGE},
      {"9999-12-31T23:59:59-00:01", RANGE},
      {"2025-06-01T12:00:00Zx", TRAILING},
      {"2025-06-01T12:00:00Z Z", TRAILING},
      {"2025-06-01T12:00:00+02:00 1", TRAILING},
  };
  for (const Case& c : cases) {
    const Result<Instant> read = parse_rfc3339(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().message(), c.reason) << c.text;
    EXPECT_EQ(read.error().cause(), nullptr);
  }
}

TEST(Rfc3339Writer, ChoosesTheShortestExactFractionAndReadsBack) {
  struct Case {
    Instant instant;
    std::string payload;  // the "Z" form is the same text with "Z" for "+00:00"
  };
  const Case cases[] = {
      {at(NOON_2025_06_01), "2025-06-01T12:00:00+00:00"},
      {at(NOON_2025_06_01, 500'000'000), "2025-06-01T12:00:00.500+00:00"},
      {at(NOON_2025_06_01, 1'000'000), "2025-06-01T12:00:00.001+00:00"},
      {at(NOON_2025_06_01, 123'456'000), "2025-06-01T12:00:00.123456+00:00"},
      {at(NOON_2025_06_01, 1'000), "2025-06-01T12:00:00.000001+00:00"},
      {at(NOON_2025_06_01, 100'000'010), "2025-06-01T12:00:00.100000010+00:00"},
      {at(NOON_2025_06_01, 1), "2025-06-01T12:00:00.000000001+00:00"},
      {at(-1, 500'000'000), "1969-12-31T23:59:59.500+00:00"},
      {at(-86'400), "1969-12-31T00:00:00+00:00"},
      {at(Instant::MIN_UNIX_SECONDS), "0000-01-01T00:00:00+00:00"},
      {at(Instant::MAX_UNIX_SECONDS, 999'999'999), "9999-12-31T23:59:59.999999999+00:00"},
      {at(1'709'164'800 + 86'399), "2024-02-29T23:59:59+00:00"},
  };
  for (const Case& c : cases) {
    const std::string z_form = c.payload.substr(0, c.payload.size() - 6) + "Z";
    EXPECT_EQ(format_rfc3339(c.instant), c.payload);
    EXPECT_EQ(format_rfc3339_z(c.instant), z_form);
    EXPECT_EQ(parse_rfc3339(c.payload), c.instant) << c.payload;
    EXPECT_EQ(parse_rfc3339(z_form), c.instant) << z_form;
  }
}

TEST(Instant, ExistsOnlyWithinTheFourDigitYears) {
  EXPECT_FALSE(Instant::from_unix(Instant::MIN_UNIX_SECONDS - 1).has_value());
  EXPECT_FALSE(Instant::from_unix(Instant::MAX_UNIX_SECONDS + 1).has_value());
  EXPECT_FALSE(Instant::from_unix(0, Instant::NANOS_PER_SECOND).has_value());
  EXPECT_EQ(Instant::from_unix(0, 0), Instant());
}

TEST(Instant, OrdersBySecondsThenNanos) {
  EXPECT_LT(at(-1, 999'999'999), at(0));
  EXPECT_LT(at(5, 1), at(5, 2));
  EXPECT_GT(at(6), at(5, 999'999'999));
}

TEST(Instant, ConvertsToTheSystemClockWhereItFits) {
  using std::chrono::nanoseconds;
  using std::chrono::system_clock;
  const system_clock::time_point before_epoch(nanoseconds(-1));
  EXPECT_EQ(Instant::from_time_point(before_epoch), at(-1, 999'999'999));
  EXPECT_EQ(at(-1, 999'999'999).to_time_point(), before_epoch);

  const system_clock::time_point now = system_clock::now();
  EXPECT_EQ(Instant::from_time_point(now).to_time_point(), now);

  // The system clock counts nanoseconds in 64 bits: 1677-09-21 to 2262-04-11.
  EXPECT_TRUE(at(9'223'372'036, 854'775'807).to_time_point().has_value());
  EXPECT_FALSE(at(9'223'372'036, 854'775'808).to_time_point().has_value());
  EXPECT_TRUE(at(-9'223'372'037, 145'224'192).to_time_point().has_value());
  EXPECT_FALSE(at(-9'223'372'037, 145'224'191).to_time_point().has_value());
  EXPECT_FALSE(at(Instant::MAX_UNIX_SECONDS).to_time_point().has_value());
}

TEST(Instant, WholeSecondsBetweenDropTheFractionTowardsZero) {
  struct Case {
    Instant from;
    Instant to;
    std::int64_t seconds;
  };
  const Case cases[] = {
      {at(10, 100'000'000), at(11), 0},
      {at(11), at(10, 100'000'000), 0},
      {at(10), at(12, 500'000'000), 2},
      {at(12, 500'000'000), at(10), -2},
      {at(10, 5), at(10, 5), 0},
      {at(Instant::MIN_UNIX_SECONDS), at(Instant::MAX_UNIX_SECONDS, 999'999'999),
       Instant::MAX_UNIX_SECONDS - Instant::MIN_UNIX_SECONDS},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(whole_seconds_between(c.from, c.to), c.seconds);
  }
}

}  // namespace
}  // namespace ondrel
