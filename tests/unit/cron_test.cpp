/*
 * Checks CronSchedule: how it parses six or seven fields or a nickname, finds due times, matches
 * instants and follows the wall clock of a zone. Tables of fixed cases chain their searches, each
 * due time found being the start of the next. Two randomized tests compare it with slower
 * searches: ModelMaker writes an expression and its sets of allowed values side by side, Model
 * tries days and seconds in UTC, and ZonedSearch turns a model's wall times into instants of a
 * zone. The seeds are fixed, so the same build repeats the same cases.
 */
#include "platform/scheduler/cron.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <chrono>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "platform/runtime/time.hpp"

namespace ondrel {
namespace {

// Offsets are taken into account: "2025-03-30T03:00:00+02:00" and "2025-03-30T01:00:00Z" give the
// same number.
std::int64_t at(std::string_view rfc3339) {
  return parse_rfc3339(rfc3339).value().unix_seconds();
}

// Lets a failed comparison print times and not bare seconds. An empty result and a number that no
// Instant can hold get words of their own, so neither can equal a time in a table.
std::string text(std::optional<std::int64_t> unix_seconds) {
  if (!unix_seconds) {
    return "nothing";
  }
  const std::optional<Instant> instant = Instant::from_unix(*unix_seconds);
  return instant ? format_rfc3339_z(*instant) : "outside the instant's range";
}

TEST(CronSchedule, FindsTheNextDueTimesInTurn) {
  struct Case {
    std::string expression;
    std::string from;
    // Consecutive results, each the start of the next search. The search is strict: a start that
    // is itself due is not returned.
    std::vector<std::string> due;
    bool no_more = false;  // nothing is due after the last one listed
  };
  // Some rows worked out: 2048 is 32 * 64 and 2112 is 33 * 64, so both year ranges there cross a
  // word boundary. "1/10" as day of month means 1, 11, 21 and 31 and starts anew each month, so 31
  // May is followed by 1 June. "2020/1" runs from 2020 to the last year. A 29 February on a Monday
  // comes in 2044 and then 2072, because weekdays and leap years repeat together every 28 years as
  // long as no skipped leap day intervenes.
  const Case cases[] = {
      {"* * * * * *", "2025-06-01T12:00:00Z", {"2025-06-01T12:00:01Z", "2025-06-01T12:00:02Z"}},
      {"  00 05\t* * * * ", "2025-06-01T12:05:00Z", {"2025-06-01T13:05:00Z"}},
      // Month ends: the 31st skips the short months; hours carry over into the next month.
      {"0 0 0 31 * *",
       "2025-01-31T00:00:00Z",
       {"2025-03-31T00:00:00Z", "2025-05-31T00:00:00Z", "2025-07-31T00:00:00Z",
        "2025-08-31T00:00:00Z"}},
      {"0 0 23 28-31 * *", "2025-02-28T23:00:00Z", {"2025-03-28T23:00:00Z"}},
      // Leap days: 2000 is a leap year, 2100 is not.
      {"0 0 0 29 2 *", "2023-03-01T00:00:00Z", {"2024-02-29T00:00:00Z", "2028-02-29T00:00:00Z"}},
      {"0 0 0 29 2 *", "1999-03-01T00:00:00Z", {"2000-02-29T00:00:00Z", "2004-02-29T00:00:00Z"}},
      {"0 0 0 29 2 *", "2096-03-01T00:00:00Z", {"2104-02-29T00:00:00Z"}},
      {"0 0 0 29 FEB * 2096-2104",
       "2096-01-01T00:00:00Z",
       {"2096-02-29T00:00:00Z", "2104-02-29T00:00:00Z"},
       true},
      {"@DAILY", "2024-02-28T12:00:00Z", {"2024-02-29T00:00:00Z", "2024-03-01T00:00:00Z"}},
      // Year rollover.
      {"59 59 23 31 12 *", "2025-12-31T23:59:59Z", {"2026-12-31T23:59:59Z"}},
      {"0 0 0 1 1 *", "2025-12-31T23:59:59Z", {"2026-01-01T00:00:00Z"}},
      {"0 0 0 1 1 *", "1960-06-01T00:00:00Z", {"1961-01-01T00:00:00Z"}},
      // The year field.
      {"0 0 12 1 1 * 2030,2032-2033",
       "2025-06-01T00:00:00Z",
       {"2030-01-01T12:00:00Z", "2032-01-01T12:00:00Z", "2033-01-01T12:00:00Z"},
       true},
      // Ranges across the 64-year words the years are kept in.
      {"0 0 0 1 1 * 2047-2048,2111-2112",
       "2025-06-01T00:00:00Z",
       {"2047-01-01T00:00:00Z", "2048-01-01T00:00:00Z", "2111-01-01T00:00:00Z",
        "2112-01-01T00:00:00Z"},
       true},
      {"10,20 0 0 1 JAN ? 2024",
       "2023-06-01T00:00:00Z",
       {"2024-01-01T00:00:10Z", "2024-01-01T00:00:20Z"},
       true},
      {"59 59 23 31 12 *", "9999-12-31T23:59:58Z", {"9999-12-31T23:59:59Z"}, true},
      // Both day fields restricted: a day must match both.
      {"0 0 0 13 * FRI",
       "2025-01-01T00:00:00Z",
       {"2025-06-13T00:00:00Z", "2026-02-13T00:00:00Z", "2026-03-13T00:00:00Z",
        "2026-11-13T00:00:00Z"}},
      {"0 0 0 1-7 * MON",
       "2025-06-01T00:00:00Z",
       {"2025-06-02T00:00:00Z", "2025-07-07T00:00:00Z", "2025-08-04T00:00:00Z"}},
      {"0 0 0 29 2 MON", "2025-01-01T00:00:00Z", {"2044-02-29T00:00:00Z", "2072-02-29T00:00:00Z"}},
      {"0 0 0 31 DEC-DEC SAT 2020/1",
       "2025-01-01T00:00:00Z",
       {"2033-12-31T00:00:00Z", "2039-12-31T00:00:00Z"}},
      // One day field "*" or "?": the other alone decides.
      {"0 0 0 * * MON", "2025-06-01T00:00:00Z", {"2025-06-02T00:00:00Z", "2025-06-09T00:00:00Z"}},
      {"0 30 9 ? * MON-FRI",
       "2025-06-06T10:00:00Z",
       {"2025-06-09T09:30:00Z", "2025-06-10T09:30:00Z"}},
      // Names in any letter case.
      {"0 0 0 1 jan,Jul *",
       "2025-02-01T00:00:00Z",
       {"2025-07-01T00:00:00Z", "2026-01-01T00:00:00Z", "2026-07-01T00:00:00Z"}},
      {"0 0 0 * * sun,Sat",
       "2025-06-02T00:00:00Z",
       {"2025-06-07T00:00:00Z", "2025-06-08T00:00:00Z", "2025-06-14T00:00:00Z"}},
      // Nicknames.
      {"@yearly", "2025-06-01T12:00:00Z", {"2026-01-01T00:00:00Z", "2027-01-01T00:00:00Z"}},
      {"@annually", "2025-06-01T12:00:00Z", {"2026-01-01T00:00:00Z"}},
      {"@monthly", "2025-12-15T12:00:00Z", {"2026-01-01T00:00:00Z", "2026-02-01T00:00:00Z"}},
      {"@weekly", "2025-06-01T00:00:00Z", {"2025-06-08T00:00:00Z", "2025-06-15T00:00:00Z"}},
      {"@daily", "2025-02-28T12:00:00Z", {"2025-03-01T00:00:00Z", "2025-03-02T00:00:00Z"}},
      {"@hourly", "2025-12-31T23:00:00Z", {"2026-01-01T00:00:00Z", "2026-01-01T01:00:00Z"}},
      // Steps.
      {"*/15 * * * * *",
       "2025-06-01T12:00:00Z",
       {"2025-06-01T12:00:15Z", "2025-06-01T12:00:30Z", "2025-06-01T12:00:45Z",
        "2025-06-01T12:01:00Z"}},
      {"0 5-20/5 * * * *",
       "2025-06-01T12:00:00Z",
       {"2025-06-01T12:05:00Z", "2025-06-01T12:10:00Z", "2025-06-01T12:15:00Z",
        "2025-06-01T12:20:00Z", "2025-06-01T13:05:00Z"}},
      {"0 0 */6 * * *", "2025-06-01T12:00:00Z", {"2025-06-01T18:00:00Z", "2025-06-02T00:00:00Z"}},
      {"0 0 0 1/10 * *",
       "2025-04-01T00:00:00Z",
       {"2025-04-11T00:00:00Z", "2025-04-21T00:00:00Z", "2025-05-01T00:00:00Z"}},
      {"0 0 0 1/10 * *", "2025-05-21T00:00:00Z", {"2025-05-31T00:00:00Z", "2025-06-01T00:00:00Z"}},
  };
  for (const Case& c : cases) {
    const Result<CronSchedule> schedule = CronSchedule::parse(c.expression);
    ASSERT_TRUE(schedule.has_value()) << c.expression << ": " << schedule.error().message();
    std::int64_t after = at(c.from);
    for (const std::string& expected : c.due) {
      const std::optional<std::int64_t> next = schedule->next_after(after);
      // An assertion that ends the test, because the lines below dereference `next`.
      ASSERT_EQ(text(next), expected) << c.expression << " after " << text(after);
      // matches() must agree with the search on each due time found.
      EXPECT_TRUE(schedule->matches(*next)) << c.expression << " at " << expected;
      after = *next;
    }
    // Asks once more from the last due time listed, so the search has to run to the end of the
    // years and come back empty.
    if (c.no_more) {
      EXPECT_EQ(text(schedule->next_after(after)), "nothing") << c.expression;
    }
  }
}

TEST(CronSchedule, FindsNothingWhenNoDueTimeIsLeft) {
  struct Case {
    std::string expression;
    std::string from;
  };
  // The rows run out in different ways: days that the named months never have, years already past,
  // years without a leap day ("2001-9999/4" gives 2001, 2005 and so on, all odd), and the end of
  // 9999. From 2025 on, the first leap day on a Monday falls in 2044, one year beyond the range
  // "2025-2043".
  const Case cases[] = {
      {"0 0 0 30 2 *", "1970-01-01T00:00:00Z"},
      {"0 0 0 31 2 *", "0000-01-01T00:00:00Z"},
      {"0 0 0 31 4,6,9,11 *", "2025-01-01T00:00:00Z"},
      {"0 0 0 * * * 2020", "2025-01-01T00:00:00Z"},
      {"0 0 0 29 2 * 2100", "2025-01-01T00:00:00Z"},
      {"0 0 0 29 2 * 2001-9999/4", "2000-03-01T00:00:00Z"},
      {"0 0 0 29 2 MON 2025-2043", "2025-01-01T00:00:00Z"},
      {"0 0 0 31 * * 9999", "9999-12-31T00:00:00Z"},
      {"* * * * * *", "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    const Result<CronSchedule> schedule = CronSchedule::parse(c.expression);
    ASSERT_TRUE(schedule.has_value()) << c.expression << ": " << schedule.error().message();
    EXPECT_EQ(text(schedule->next_after(at(c.from))), "nothing") << c.expression;
  }
}

// What a timer starting on 2025-06-01 is refused: expressions with no due time left, beside
// near misses that do have one (whose first due time the row gives).
TEST(CronSchedule, HasADueTimeOrSaysItHasNone) {
  struct Case {
    std::string expression;
    std::optional<std::string> first;  // none: refused
  };
  // Refused and accepted rows often differ by a single value. "2025-2027" holds no leap year and
  // "2025-2028" does; 30 February never comes, but with March added the first due time is 30 March
  // 2026.
  const Case cases[] = {
      {"0 0 0 30 2 *", std::nullopt},
      {"0 0 0 31 2 *", std::nullopt},
      {"0 0 0 31 4 *", std::nullopt},
      {"0 0 0 31 4,6,9,11 *", std::nullopt},
      {"0 0 0 * * * 2020", std::nullopt},   // a past year
      {"0 0 12 1 1 * 2025", std::nullopt},  // earlier in this year
      {"0 0 0 29 2 * 2025-2027", std::nullopt},
      {"0 0 0 29 2 * 2097-2103", std::nullopt},  // 2100 is no leap year
      {"0 0 0 29 2 MON 2025-2043", std::nullopt},
      {"0 0 0 29 2 * 2028", "2028-02-29T00:00:00Z"},
      {"0 0 0 29 2 * 2025-2028", "2028-02-29T00:00:00Z"},
      {"0 0 0 29 2 * 2097-2104", "2104-02-29T00:00:00Z"},
      {"0 0 0 29 2 MON 2025-2044", "2044-02-29T00:00:00Z"},
      {"0 0 0 30 2,3 *", "2026-03-30T00:00:00Z"},
      {"0 0 0 31 4,5 *", "2026-05-31T00:00:00Z"},
      {"0 0 0 31 4,7 *", "2025-07-31T00:00:00Z"},
      {"0 0 0 * * * 2025", "2025-06-02T00:00:00Z"},
      {"59 59 23 31 12 * 9999", "9999-12-31T23:59:59Z"},
  };
  // Midnight is itself a due time of "0 0 0 * * * 2025", but a first due time has to lie after the
  // start, hence 2 June in that row.
  const std::int64_t now = at("2025-06-01T00:00:00Z");
  for (const Case& c : cases) {
    const CronSchedule schedule = CronSchedule::parse(c.expression).value();
    // Where next_after returns an empty optional, first_due_after returns an error that quotes the
    // expression.
    const Result<std::int64_t> first = schedule.first_due_after(now);
    if (c.first) {
      ASSERT_TRUE(first.has_value()) << c.expression << ": " << first.error().message();
      EXPECT_EQ(text(*first), *c.first) << c.expression;
    } else {
      // `*first` is evaluated only when the assertion fails, which is when there is a value to
      // print.
      ASSERT_FALSE(first.has_value()) << c.expression << " at " << text(*first);
      EXPECT_EQ(first.error().message(), "Cron expression '" + c.expression + "' has no due time");
    }
  }
  // White space between the fields stays escaped, so the refusal is one line.
  EXPECT_EQ(CronSchedule::parse("0 0 0 30 2\n*\t").value().first_due_after(now).error().message(),
            "Cron expression '0 0 0 30 2\\n*\\t' has no due time");
}

TEST(CronSchedule, SearchesOnlyTheYearsAnInstantCanHold) {
  constexpr std::int64_t LOWEST = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t HIGHEST = std::numeric_limits<std::int64_t>::max();
  const CronSchedule every_second = CronSchedule::parse("* * * * * *").value();
  // Starts below the range are lifted to it, so its first second is itself found, both from the
  // lowest integer and from one second before the range.
  EXPECT_EQ(every_second.next_after(LOWEST), Instant::MIN_UNIX_SECONDS);
  EXPECT_EQ(every_second.next_after(Instant::MIN_UNIX_SECONDS - 1), Instant::MIN_UNIX_SECONDS);
  EXPECT_EQ(every_second.next_after(Instant::MAX_UNIX_SECONDS - 1), Instant::MAX_UNIX_SECONDS);
  EXPECT_EQ(every_second.next_after(Instant::MAX_UNIX_SECONDS), std::nullopt);
  // Stepping to the next second would overflow here; the search has to come back empty instead of
  // wrapping round to an early time.
  EXPECT_EQ(every_second.next_after(HIGHEST), std::nullopt);
  EXPECT_FALSE(every_second.matches(LOWEST));
  EXPECT_FALSE(every_second.matches(Instant::MAX_UNIX_SECONDS + 1));
  EXPECT_TRUE(every_second.matches(Instant::MIN_UNIX_SECONDS));

  // Year 0 is the lowest that the year field takes, and a leap year in the proleptic Gregorian
  // calendar because 400 divides it.
  const CronSchedule year_zero = CronSchedule::parse("0 0 0 29 2 * 0").value();
  EXPECT_EQ(text(year_zero.next_after(LOWEST)), "0000-02-29T00:00:00Z");
}

TEST(CronSchedule, KeepsTheExpressionAsGiven) {
  // Padding, tabs and letter case come back as they were given, although parsing looks past them.
  for (const std::string expression : {" @Weekly ", "0 0 12 * * mon-fri\t2030"}) {
    EXPECT_EQ(CronSchedule::parse(expression).value().expression(), expression);
  }
}

TEST(CronSchedule, RefusesWithTheFieldAndWhatIsWrong) {
  const std::string known = "; known are @yearly, @annually, @monthly, @weekly, @daily and @hourly";
  const std::string count =
      "expected 6 or 7 fields (second minute hour day-of-month month day-of-week [year]), found ";
  struct Case {
    std::string expression;
    std::string message;
  };
  const Case cases[] = {
      {"", "the cron expression is empty"},
      {" \t\n", "the cron expression is empty"},
      {"0 0 * * *", count + "5"},
      {"0 0 0 * * * 2025 1", count + "8"},
      {"0", count + "1"},
      {"60 * * * * *", "second field \"60\": 60 is out of range 0-59"},
      {"* 0,60 * * * *", "minute field \"0,60\": 60 is out of range 0-59"},
      {"* * 24 * * *", "hour field \"24\": 24 is out of range 0-23"},
      {"* * * 0 * *", "day-of-month field \"0\": 0 is out of range 1-31"},
      {"* * * 1-32 * *", "day-of-month field \"1-32\": 32 is out of range 1-31"},
      {"* * * * 13 *", "month field \"13\": 13 is out of range 1-12"},
      {"* * * * * 7", "day-of-week field \"7\": 7 is out of range 0-6"},
      {"* * * * * * 10000", "year field \"10000\": 10000 is out of range 0-9999"},
      {"99999999999999999999 * * * * *",
       "second field \"99999999999999999999\": 99999999999999999999 is out of range 0-59"},
      {"*/0 * * * * *", "second field \"*/0\": the step must be at least 1"},
      {"* * * * * * 2020/0", "year field \"2020/0\": the step must be at least 1"},
      {"*/61 * * * * *", "second field \"*/61\": the step 61 is larger than the field's 60 values"},
      {"5/ * * * * *", "second field \"5/\": the step after \"/\" is missing"},
      {"5/x * * * * *", "second field \"5/x\": the step \"x\" is not a whole number"},
      {"*/2/3 * * * * *", "second field \"*/2/3\": the step \"2/3\" is not a whole number"},
      {"* 10-5 * * * *", "minute field \"10-5\": the range \"10-5\" runs backwards"},
      {"* * * * * FRI-MON", "day-of-week field \"FRI-MON\": the range \"FRI-MON\" runs backwards"},
      {"* * * * FOO *", "month field \"FOO\": unknown name \"FOO\"; months are JAN to DEC"},
      {"* * * * MON *", "month field \"MON\": unknown name \"MON\"; months are JAN to DEC"},
      {"* * * * JANUARY *",
       "month field \"JANUARY\": unknown name \"JANUARY\"; months are JAN to DEC"},
      {"* * * * * MON-FUN",
       "day-of-week field \"MON-FUN\": unknown name \"FUN\"; weekdays are SUN to SAT"},
      {"* * * L * *", "day-of-month field \"L\": \"L\" is not a number"},
      {"1,,2 * * * * *", "second field \"1,,2\": a list item is empty"},
      {"1, * * * * *", "second field \"1,\": a list item is empty"},
      {"5- * * * * *", "second field \"5-\": a value is missing"},
      {"-5 * * * * *", "second field \"-5\": a value is missing"},
      {"? * * * * *",
       "second field \"?\": \"?\" is allowed only in the day-of-month and day-of-week fields"},
      {"5# * * * * *", "second field \"5#\": unexpected character \"#\""},
      {"1.5 * * * * *", "second field \"1.5\": unexpected character \".\""},
      {"*-5 * * * * *", "second field \"*-5\": unexpected character \"*\""},
      {"\x01 * * * * *", "second field \"\\u{1}\": unexpected character \"\\u{1}\""},
      {"0 0 0 * * * @daily", "year field \"@daily\": unexpected character \"@\""},
      {"@daily 0", "the nickname \"@daily\" must stand alone"},
      {"@fortnightly", "unknown nickname \"@fortnightly\"" + known},
      {"@", "unknown nickname \"@\"" + known},
  };
  for (const Case& c : cases) {
    const Result<CronSchedule> schedule = CronSchedule::parse(c.expression);
    ASSERT_FALSE(schedule.has_value()) << c.expression;
    EXPECT_EQ(schedule.error().message(), c.message) << c.expression;
    // A refusal is complete in its own message and wraps no other error.
    EXPECT_EQ(schedule.error().cause(), nullptr);
  }
}

// Due times across the spring and autumn changes of four zones, written in each zone's wall
// clock with its offset: a gap fires once at its end, a named hour once in a repeated stretch,
// a "*" or a stepped hour in both of its occurrences.
TEST(CronScheduleInAZone, FollowsTheWallClockAcrossItsChanges) {
  struct Case {
    std::string zone;
    std::string expression;
    std::string from;
    std::vector<std::string> due;
  };
  const Case cases[] = {
      // Berlin, 2025-03-30: 02:00 CET becomes 03:00 CEST.
      {"Europe/Berlin",
       "0 0 9 * * MON-FRI",
       "2025-03-27T12:00:00+01:00",
       {"2025-03-28T09:00:00+01:00", "2025-03-31T09:00:00+02:00"}},
      {"Europe/Berlin",
       "0 30 2 * * *",
       "2025-03-29T12:00:00+01:00",
       {"2025-03-30T03:00:00+02:00", "2025-03-31T02:30:00+02:00"}},
      // Four due times in the gap, one firing.
      {"Europe/Berlin",
       "0 */15 2 * * *",
       "2025-03-30T01:50:00+01:00",
       {"2025-03-30T03:00:00+02:00", "2025-03-31T02:00:00+02:00"}},
      {"Europe/Berlin",
       "0 45 * * * *",
       "2025-03-30T01:00:00+01:00",
       {"2025-03-30T01:45:00+01:00", "2025-03-30T03:00:00+02:00", "2025-03-30T03:45:00+02:00"}},
      // A due time of its own at the gap's end stands for the skipped ones too.
      {"Europe/Berlin",
       "0 0,30 * * * *",
       "2025-03-30T01:10:00+01:00",
       {"2025-03-30T01:30:00+01:00", "2025-03-30T03:00:00+02:00", "2025-03-30T03:30:00+02:00"}},
      {"Europe/Berlin",
       "* * * * * *",
       "2025-03-30T01:59:58+01:00",
       {"2025-03-30T01:59:59+01:00", "2025-03-30T03:00:00+02:00", "2025-03-30T03:00:01+02:00"}},
      // Berlin, 2025-10-26: 03:00 CEST becomes 02:00 CET, so 02:00 to 02:59:59 comes twice.
      {"Europe/Berlin",
       "0 30 2 * * *",
       "2025-10-25T12:00:00+02:00",
       {"2025-10-26T02:30:00+02:00", "2025-10-27T02:30:00+01:00"}},
      {"Europe/Berlin",
       "0 */20 2 * * *",
       "2025-10-26T01:59:00+02:00",
       {"2025-10-26T02:00:00+02:00", "2025-10-26T02:20:00+02:00", "2025-10-26T02:40:00+02:00",
        "2025-10-27T02:00:00+01:00"}},
      {"Europe/Berlin",
       "0 30 * * * *",
       "2025-10-26T01:00:00+02:00",
       {"2025-10-26T01:30:00+02:00", "2025-10-26T02:30:00+02:00", "2025-10-26T02:30:00+01:00",
        "2025-10-26T03:30:00+01:00"}},
      {"Europe/Berlin",
       "0 0 */2 * * *",
       "2025-10-26T00:30:00+02:00",
       {"2025-10-26T02:00:00+02:00", "2025-10-26T02:00:00+01:00", "2025-10-26T04:00:00+01:00"}},
      {"Europe/Berlin",
       "0 0 0-6/3 * * *",
       "2025-10-26T01:00:00+02:00",
       {"2025-10-26T03:00:00+01:00", "2025-10-26T06:00:00+01:00"}},
      // Starting inside the repeated stretch, in either occurrence.
      {"Europe/Berlin", "0 30 2 * * *", "2025-10-26T02:10:00+01:00", {"2025-10-27T02:30:00+01:00"}},
      {"Europe/Berlin", "0 30 2 * * *", "2025-10-26T02:40:00+02:00", {"2025-10-27T02:30:00+01:00"}},
      {"Europe/Berlin",
       "0 30 * * * *",
       "2025-10-26T02:10:00+01:00",
       {"2025-10-26T02:30:00+01:00", "2025-10-26T03:30:00+01:00"}},
      {"Europe/Berlin",
       "0 30 * * * *",
       "2025-10-26T02:40:00+02:00",
       {"2025-10-26T02:30:00+01:00", "2025-10-26T03:30:00+01:00"}},
      {"Europe/Berlin",
       "@daily",
       "2025-10-25T12:00:00+02:00",
       {"2025-10-26T00:00:00+02:00", "2025-10-27T00:00:00+01:00"}},
      // New York, 2025-03-09: 02:00 EST becomes 03:00 EDT; 2025-11-02: 02:00 EDT becomes
      // 01:00 EST.
      {"America/New_York",
       "0 30 2 * * *",
       "2025-03-08T12:00:00-05:00",
       {"2025-03-09T03:00:00-04:00", "2025-03-10T02:30:00-04:00"}},
      {"America/New_York",
       "0 30 1 * * *",
       "2025-11-01T12:00:00-04:00",
       {"2025-11-02T01:30:00-04:00", "2025-11-03T01:30:00-05:00"}},
      {"America/New_York",
       "0 */30 * * * *",
       "2025-11-02T00:45:00-04:00",
       {"2025-11-02T01:00:00-04:00", "2025-11-02T01:30:00-04:00", "2025-11-02T01:00:00-05:00",
        "2025-11-02T01:30:00-05:00", "2025-11-02T02:00:00-05:00"}},
      {"America/New_York",
       "@hourly",
       "2025-03-09T00:30:00-05:00",
       {"2025-03-09T01:00:00-05:00", "2025-03-09T03:00:00-04:00", "2025-03-09T04:00:00-04:00"}},
      // Lord Howe moves by half an hour: 2025-10-05 02:00 +10:30 becomes 02:30 +11:00;
      // 2025-04-06 02:00 +11:00 becomes 01:30 +10:30.
      {"Australia/Lord_Howe",
       "0 15 2 * * *",
       "2025-10-04T12:00:00+10:30",
       {"2025-10-05T02:30:00+11:00", "2025-10-06T02:15:00+11:00"}},
      {"Australia/Lord_Howe",
       "0 0 2 * * *",
       "2025-10-04T12:00:00+10:30",
       {"2025-10-05T02:30:00+11:00", "2025-10-06T02:00:00+11:00"}},
      {"Australia/Lord_Howe",
       "0 0,30 * * * *",
       "2025-10-05T01:15:00+10:30",
       {"2025-10-05T01:30:00+10:30", "2025-10-05T02:30:00+11:00", "2025-10-05T03:00:00+11:00"}},
      {"Australia/Lord_Howe",
       "0 45 1 * * *",
       "2025-04-05T12:00:00+11:00",
       {"2025-04-06T01:45:00+11:00", "2025-04-07T01:45:00+10:30"}},
      {"Australia/Lord_Howe",
       "0 */15 * * * *",
       "2025-04-06T01:20:00+11:00",
       {"2025-04-06T01:30:00+11:00", "2025-04-06T01:45:00+11:00", "2025-04-06T01:30:00+10:30",
        "2025-04-06T01:45:00+10:30", "2025-04-06T02:00:00+10:30"}},
      // Kathmandu keeps +05:45 the year round, through Europe's and America's changes alike;
      // on 1986-01-01 it moved from +05:30, skipping a quarter of an hour.
      {"Asia/Kathmandu",
       "0 0 9 * * *",
       "2025-03-29T12:00:00+05:45",
       {"2025-03-30T09:00:00+05:45", "2025-03-31T09:00:00+05:45"}},
      {"Asia/Kathmandu",
       "0 0 9 * * *",
       "2025-10-25T12:00:00+05:45",
       {"2025-10-26T09:00:00+05:45", "2025-10-27T09:00:00+05:45"}},
      {"Asia/Kathmandu",
       "0 5 0 * * *",
       "1985-12-31T12:00:00+05:30",
       {"1986-01-01T00:15:00+05:45", "1986-01-02T00:05:00+05:45"}},
      {"Asia/Kathmandu",
       "0 * * * * *",
       "1985-12-31T23:59:00+05:30",
       {"1986-01-01T00:15:00+05:45", "1986-01-01T00:16:00+05:45"}},
  };
  for (const Case& c : cases) {
    const Result<CronSchedule> schedule = CronSchedule::parse(c.expression, c.zone);
    ASSERT_TRUE(schedule.has_value()) << c.expression << ": " << schedule.error().message();
    EXPECT_EQ(schedule->time_zone().name(), c.zone);
    std::int64_t after = at(c.from);
    for (const std::string& expected : c.due) {
      const std::optional<std::int64_t> next = schedule->next_after(after);
      // The expected text carries the zone's offset while text() writes UTC, so both sides go
      // through text(): 03:00+02:00 is compared as 01:00Z.
      ASSERT_EQ(text(next), text(at(expected)))
          << c.zone << " " << c.expression << " after " << text(after) << ", expected " << expected;
      // This has to hold for moved firings too: on 30 March, 03:00 in Berlin matches "0 30 2 * *
      // *" although its own hour and minute do not.
      EXPECT_TRUE(schedule->matches(*next)) << c.zone << " " << c.expression << " at " << expected;
      after = *next;
    }
  }
}

TEST(CronScheduleInAZone, UtcIsTheDefaultAndNeedsNoDatabase) {
  const CronSchedule utc = CronSchedule::parse("0 0 9 * * *").value();
  EXPECT_TRUE(utc.time_zone().is_utc());
  EXPECT_EQ(utc.time_zone().name(), "UTC");
  EXPECT_TRUE(CronSchedule::parse("0 0 9 * * *", "UTC").value().time_zone().is_utc());
  // The database's own UTC gives the same due times.
  const CronSchedule etc = CronSchedule::parse("0 0 9 * * *", "Etc/UTC").value();
  // is_utc() is not a test for a zero offset: Etc/UTC has one and still answers false, while the
  // due times are the same.
  EXPECT_FALSE(etc.time_zone().is_utc());
  const std::int64_t from = at("2025-03-29T12:00:00Z");
  EXPECT_EQ(etc.next_after(from), utc.next_after(from));
  EXPECT_EQ(text(etc.next_after(from)), "2025-03-30T09:00:00Z");
}

TEST(CronScheduleInAZone, RefusesAZoneTheDatabaseDoesNotHold) {
  // Names have to match exactly, so letter case and a trailing space count, and a region alone
  // such as "Europe" is no zone. A newline in the name is escaped, which keeps the message on one
  // line.
  const std::pair<std::string, std::string> cases[] = {
      {"Mars/Olympus", "Unknown time zone 'Mars/Olympus'"},
      {"europe/berlin", "Unknown time zone 'europe/berlin'"},
      {"", "Unknown time zone ''"},
      {"Europe", "Unknown time zone 'Europe'"},
      {"../../../etc/passwd", "Unknown time zone '../../../etc/passwd'"},
      // The host's own setting is not a zone a rule can name.
      {"localtime", "Unknown time zone 'localtime'"},
      {"Europe/Berlin\n", "Unknown time zone 'Europe/Berlin\\n'"},
      {"Europe/Berlin ", "Unknown time zone 'Europe/Berlin '"},
  };
  for (const auto& [zone, message] : cases) {
    const Result<CronSchedule> schedule = CronSchedule::parse("0 0 9 * * *", zone);
    ASSERT_FALSE(schedule.has_value()) << zone;
    EXPECT_EQ(schedule.error().message(), message);
  }
  // The expression is read first.
  EXPECT_EQ(CronSchedule::parse("0 60 9 * * *", "Mars/Olympus").error().message(),
            "minute field \"60\": 60 is out of range 0-59");
  // Other names of the database are accepted, links included.
  for (const std::string zone : {"US/Eastern", "Etc/GMT+5", "Asia/Katmandu"}) {
    EXPECT_TRUE(CronSchedule::parse("0 0 9 * * *", zone).has_value()) << zone;
  }
}

TEST(CronScheduleInAZone, SaysWhenNoDueTimeIsLeft) {
  const CronSchedule never = CronSchedule::parse("0 0 0 30 2 *", "Europe/Berlin").value();
  EXPECT_EQ(never.first_due_after(at("2025-06-01T00:00:00Z")).error().message(),
            "Cron expression '0 0 0 30 2 *' has no due time");
  // The last wall-clock second of the year 9999 in a zone west of Greenwich is past the last
  // instant, so it is never due; east of it, it is.
  const std::string last = "59 59 23 31 12 * 9999";
  // New York is five hours behind UTC in December, so its 23:59:59 on the last day would be
  // 04:59:59Z on 1 January 10000.
  EXPECT_EQ(text(CronSchedule::parse(last, "America/New_York")
                     .value()
                     .next_after(at("9999-12-30T00:00:00Z"))),
            "nothing");
  // Kathmandu is 5:45 ahead of UTC, so 23:59:59 there is 18:14:59Z on the same day.
  EXPECT_EQ(text(CronSchedule::parse(last, "Asia/Kathmandu")
                     .value()
                     .next_after(at("9999-12-30T00:00:00Z"))),
            "9999-12-31T18:14:59Z");
  // Adding Berlin's offset to this start would overflow, so the end of the range must be noticed
  // before any such sum can mislead the search.
  EXPECT_EQ(CronSchedule::parse("* * * * * *", "Europe/Berlin")
                .value()
                .next_after(std::numeric_limits<std::int64_t>::max()),
            std::nullopt);
}

// An independent model of a schedule, built together with the expression's text from random
// choices, and a search that tries one day after another.
struct Model {
  std::string expression;
  // Indexed by the value itself: months and days start at bit 1, and weekday 0 is Sunday. The size
  // is set by the years, 0 to 9999; the other fields use only their lowest bits.
  std::array<std::bitset<10'000>, 7> allowed;  // second, minute, hour, day, month, weekday, year
  // Read by ZonedSearch alone, since UTC has no repeated stretch.
  bool hours_repeat = false;                   // the hour field has a "*" or a step

  // A day has to pass all four fields. A "*" or "?" sets every bit of its field, so with one of
  // them in one day field the other decides alone. The year indexes the set directly and must
  // therefore lie within 0 to 9999.
  bool day_matches(std::chrono::sys_days day) const {
    const std::chrono::year_month_day date(day);
    return allowed[6][static_cast<std::size_t>(static_cast<int>(date.year()))] &&
           allowed[4][unsigned(date.month())] && allowed[3][unsigned(date.day())] &&
           allowed[5][std::chrono::weekday(day).c_encoding()];
  }

  // Returns the earliest due second of `day` that is later than `after`. The loops run upwards
  // from midnight, so the first hit is the answer. The day itself is not checked here; callers ask
  // day_matches first.
  std::optional<std::int64_t> first_on(std::chrono::sys_days day, std::int64_t after) const {
    const std::int64_t midnight = std::chrono::sys_seconds(day).time_since_epoch().count();
    for (std::size_t hour = 0; hour < 24; ++hour) {
      // The hour is tested in the condition of the minute loop, so an hour that is not allowed is
      // left at once. The loop over the seconds treats the minute the same way.
      for (std::size_t minute = 0; allowed[2][hour] && minute < 60; ++minute) {
        for (std::size_t second = 0; allowed[1][minute] && second < 60; ++second) {
          const auto t = static_cast<std::int64_t>(midnight + hour * 3600 + minute * 60 + second);
          if (allowed[0][second] && t > after) {
            return t;
          }
        }
      }
    }
    return std::nullopt;
  }

  // Searches `days` days, the first being the day that holds `after`. An empty result says only
  // that nothing is due within this window; a due time may still follow later.
  std::optional<std::int64_t> next_after(std::int64_t after, int days) const {
    // floor gives the day that contains the instant, before 1970 too, where a plain cast would
    // round towards zero and pick the following day.
    auto day = std::chrono::floor<std::chrono::days>(
        std::chrono::sys_seconds(std::chrono::seconds(after)));
    for (int i = 0; i < days; ++i, day += std::chrono::days(1)) {
      if (day_matches(day)) {
        if (const std::optional<std::int64_t> t = first_on(day, after)) {
          return t;
        }
      }
    }
    return std::nullopt;
  }
};

// Makes random schedules, each as text and as sets of allowed values that belong together. All
// choices come from one generator, so an added or removed draw changes every case that follows it.
class ModelMaker {
 public:
  explicit ModelMaker(unsigned seed) : random_(seed) {}

  // With `every_day`, the day fields are "*", so that the times of day meet every change of
  // a zone's clocks.
  Model make(int around_year, bool every_day = false) {
    Model model;
    // The mixed letter case also makes the parser read names in any case. The order matters,
    // because value() finds a name by its distance from the field's lowest value.
    const std::array<std::string_view, 12> months = {"jan", "Feb", "MAR", "apr", "May", "JUN",
                                                     "jul", "AUG", "sep", "Oct", "nov", "DEC"};
    const std::array<std::string_view, 7> weekdays = {"sun", "Mon", "TUE", "wed",
                                                      "Thu", "FRI", "sat"};
    const std::string hours = field(model.allowed[2], 0, 23, {0, 23});
    model.hours_repeat = hours.find_first_of("*/") != std::string::npos;
    model.expression = field(model.allowed[0], 0, 59, {0, 59}) + " " +
                       field(model.allowed[1], 0, 59, {0, 59}) + " " + hours + " ";
    if (every_day) {
      model.expression += "* * ?";
      // Sets bits beyond the field's range as well. They do no harm, as day_matches only looks up
      // parts of real dates.
      model.allowed[3].set();
      model.allowed[4].set();
      model.allowed[5].set();
      model.allowed[6].set();
      return model;
    }
    // Only the two day fields may be written as "?", since the parser refuses it elsewhere; the
    // last argument allows it.
    model.expression += field(model.allowed[3], 1, 31, {1, 31}, {}, true) + " " +
                        field(model.allowed[4], 1, 12, {1, 12}, months) + " " +
                        field(model.allowed[5], 0, 6, {0, 6}, weekdays, true);
    // One schedule in three gets a year field. Its picked values run from the year before the
    // start to six years after, so some schedules are already over and others begin later. In the
    // others an absent field allows every year.
    if (chance(3)) {
      model.expression +=
          " " + field(model.allowed[6], 0, 9999, {around_year - 1, around_year + 6});
    } else {
      model.allowed[6].set();
    }
    return model;
  }

  int uniform(int low, int high) { return std::uniform_int_distribution(low, high)(random_); }
  // True one time in `one_in`: chance(3) draws 1, 2 or 3 and takes the 1 as a yes.
  bool chance(int one_in) { return uniform(1, one_in) == 1; }

 private:
  // The inclusive range from which values are picked. It is narrower than the field only for
  // years, where values from all of 0 to 9999 would seldom fall near the start.
  struct Window {
    int low;
    int high;
  };

  // A list of one to three items; values are picked from `window`, the field runs min to max.
  std::string field(std::bitset<10'000>& allowed, int min, int max, Window window,
                    std::span<const std::string_view> names = {}, bool question = false) {
    // The items add to the same set, so overlapping ones such as "3,1-5" simply merge, as they
    // must in the parser.
    std::string text;
    for (int items = uniform(1, 3); items > 0; --items) {
      text += item(allowed, min, max, window, names, question) + (items > 1 ? "," : "");
    }
    return text;
  }

  std::string item(std::bitset<10'000>& allowed, int min, int max, Window window,
                   std::span<const std::string_view> names, bool question) {
    // Chooses one of six forms and reduces it to first, last and step. The text is written from
    // the same numbers that set the bits below, which keeps the expression and the model in
    // agreement.
    int first = uniform(window.low, window.high);
    int last = first;
    int step = 1;
    std::string text;
    switch (uniform(0, 5)) {
      case 0:  // "*" alone is too common to need more than one case in six
        first = min;
        last = max;
        text = question && chance(2) ? "?" : "*";
        break;
      case 1:
        text = value(first, min, names);
        break;
      case 2:
        // Drawn from `first` upwards, because a range that runs backwards is refused. Equal ends
        // such as "5-5" may occur.
        last = uniform(first, window.high);
        text = value(first, min, names) + "-" + value(last, min, names);
        break;
      case 3:
        last = uniform(first, window.high);
        // At most half the span plus one, so a range with two different ends keeps at least two
        // values: for 10-20 the largest step is 6, which gives 10 and 16.
        step = uniform(1, std::max(1, (last - first) / 2 + 1));
        text =
            value(first, min, names) + "-" + value(last, min, names) + "/" + std::to_string(step);
        break;
      case 4:
        first = min;
        last = max;
        // A step larger than the number of values would be refused, so weekdays get at most 7.
        // Elsewhere 12 is the limit, which keeps several values in the larger fields.
        step = uniform(1, std::min(max - min + 1, 12));
        text = "*/" + std::to_string(step);
        break;
      default:
        // A stepped value without an end runs to the end of the field, not of the window: "5/20"
        // in the minutes gives 5, 25 and 45.
        last = max;
        step = uniform(1, std::min(max - min + 1, 12));
        text = value(first, min, names) + "/" + std::to_string(step);
    }
    // Steps count from `first`, not from zero: "3-10/4" allows 3 and 7.
    for (int v = first; v <= last; v += step) {
      allowed.set(static_cast<std::size_t>(v));
    }
    return text;
  }

  std::string value(int v, int min, std::span<const std::string_view> names) {
    // Writes a name half the time if the field has names. The first name belongs to `min`: month 2
    // is at index 1, "Feb", and weekday 0 at index 0, "sun".
    if (!names.empty() && chance(2)) {
      return std::string(names[static_cast<std::size_t>(v - min)]);
    }
    return std::to_string(v);
  }

  std::mt19937 random_;
};

// Due times from the field-by-field search must be exactly those that a day-by-day search
// finds, for schedules of every shape and starts in and around leap years and month ends.
TEST(CronSchedule, AgreesWithADayByDaySearch) {
  // 1098 days, enough for most yearly patterns. Rarer ones, such as a leap day on a given weekday,
  // may have nothing in the window, and then only a lower bound is checked.
  constexpr int WINDOW_DAYS = 3 * 366;
  ModelMaker maker(20250601);
  for (int round = 0; round < 1500; ++round) {
    const int year = maker.uniform(1995, 2105);
    const Model model = maker.make(year);
    const Result<CronSchedule> schedule = CronSchedule::parse(model.expression);
    ASSERT_TRUE(schedule.has_value()) << model.expression << ": " << schedule.error().message();

    const auto year_start = std::chrono::sys_seconds(
        std::chrono::sys_days(std::chrono::year(year) / std::chrono::January / 1));
    // Any second of the year. In a common year the 366 days can reach into the next one.
    std::int64_t after = year_start.time_since_epoch().count() + maker.uniform(0, 366 * 86400);
    if (maker.chance(4)) {  // the last second of a month
      const auto date = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(
          std::chrono::sys_seconds(std::chrono::seconds(after))));
      // Midnight at the start of the month's last day, leap years included; adding 86'399 gives
      // 23:59:59. From there the search has to carry into the next month, and from December into
      // the next year.
      const auto end = std::chrono::sys_days(date.year() / date.month() / std::chrono::last);
      after = std::chrono::sys_seconds(end).time_since_epoch().count() + 86'399;
    }
    for (int step = 0; step < 3; ++step) {
      const std::optional<std::int64_t> expected = model.next_after(after, WINDOW_DAYS);
      const std::optional<std::int64_t> found = schedule->next_after(after);
      if (expected) {
        ASSERT_EQ(text(found), text(expected)) << model.expression << " after " << text(after);
      } else {
        // The model's window starts at midnight of the start's day, which is less than a day
        // before the start. Its end is therefore more than WINDOW_DAYS - 1 days after the start,
        // and whatever the schedule finds has to lie beyond that.
        ASSERT_TRUE(!found || *found > after + (WINDOW_DAYS - 1) * 86400)
            << model.expression << " after " << text(after) << " found " << text(found);
        break;
      }
      after = *found;
    }

    // Within a day of the last start reached, often a due time itself, so that near misses are
    // tried as well as hits.
    const std::int64_t probe = after + maker.uniform(-86400, 86400);
    const auto probe_day = std::chrono::floor<std::chrono::days>(
        std::chrono::sys_seconds(std::chrono::seconds(probe)));
    // The probe is due if it is the first due second after the one before it, on its own day.
    const bool due = model.day_matches(probe_day) &&
                     model.first_on(probe_day, probe - 1) == std::optional<std::int64_t>(probe);
    EXPECT_EQ(schedule->matches(probe), due) << model.expression << " at " << text(probe);
  }
}

// The documented rules applied one due wall-clock time at a time, with the date library's own
// reading of the zone's wall clock: a due time in a gap stands for the first instant after
// it, one in a repeated stretch for its first occurrence, and for its second as well when the
// hours repeat. The answer is the least instant after the start that any due wall time stands
// for.
class ZonedSearch {
 public:
  // Keeps references, so the model and the zone have to outlive the search.
  ZonedSearch(const Model& model, const date::time_zone& zone) : model_(model), zone_(zone) {
    // A wall time w stands for instants within [w - most, w - least] of the zone's offsets
    // over the years searched, which bounds the wall times worth trying.
    auto period = zone.get_info(date::sys_days(date::year(1985) / 1 / 1));
    // Walks the zone's periods, each beginning where the one before ended, and keeps the smallest
    // and the largest offset in seconds. For Berlin these are 3600 and 7200.
    least_ = most_ = period.offset.count();
    while (period.end < date::sys_days(date::year(2150) / 1 / 1)) {
      period = zone.get_info(period.end);
      least_ = std::min(least_, std::int64_t{period.offset.count()});
      most_ = std::max(most_, std::int64_t{period.offset.count()});
    }
  }

  std::optional<std::int64_t> next_after(std::int64_t after, int days) const {
    // The first wall time worth trying. A wall time stands for an instant no later than itself
    // minus least_, so an earlier one could not reach past `after`. In Berlin a start at 00:00:00Z
    // gives 01:00:01.
    const std::int64_t lowest = after + least_ + 1;
    std::optional<std::int64_t> best;
    auto day = std::chrono::floor<std::chrono::days>(
        std::chrono::sys_seconds(std::chrono::seconds(lowest)));
    for (int i = 0; i < days; ++i, day += std::chrono::days(1)) {
      const std::int64_t midnight = std::chrono::sys_seconds(day).time_since_epoch().count();
      // The wall times of this day stand for instants from midnight - most_ on. Once that is later
      // than the best found, neither this day nor a following one can improve on it.
      if (best && midnight - most_ > *best) {
        break;
      }
      if (model_.day_matches(day) && !visit_day(midnight, lowest, after, best)) {
        break;
      }
    }
    return best;
  }

 private:
  // False once no later wall time can stand for an instant before `best`.
  bool visit_day(std::int64_t midnight, std::int64_t lowest, std::int64_t after,
                 std::optional<std::int64_t>& best) const {
    const auto& allowed = model_.allowed;
    for (std::int64_t hour = 0; hour < 24; ++hour) {
      // Also skips an hour whose last second comes before `lowest`. The minutes below are skipped
      // in the same way by their 59th second.
      if (!allowed[2][static_cast<std::size_t>(hour)] || midnight + hour * 3600 + 3599 < lowest) {
        continue;
      }
      for (std::int64_t minute = 0; minute < 60; ++minute) {
        const std::int64_t start = midnight + hour * 3600 + minute * 60;
        if (!allowed[1][static_cast<std::size_t>(minute)] || start + 59 < lowest) {
          continue;
        }
        for (std::int64_t second = 0; second < 60; ++second) {
          const std::int64_t wall = start + second;
          if (!allowed[0][static_cast<std::size_t>(second)] || wall < lowest) {
            continue;
          }
          // The first hit need not be the least, because instants do not follow wall times where a
          // stretch repeats. Take Berlin on 2025-10-26, minutes 30 and 40 due in every hour, and a
          // start at 00:35Z: 02:30 offers only its second occurrence, 01:30Z, while the later wall
          // time 02:40 offers 00:40Z. The loop goes on until no remaining wall time can come
          // before `best`.
          if (best && wall - most_ > *best) {
            return false;
          }
          for (const std::int64_t instant : stands_for(wall)) {
            // An occurrence at or before the start is passed over on its own, so the second one of
            // a repeated time still counts when the first is gone.
            if (instant > after && (!best || instant < *best)) {
              best = instant;
            }
          }
        }
      }
    }
    return true;
  }

  std::vector<std::int64_t> stands_for(std::int64_t wall) const {
    const date::local_info info = zone_.get_info(date::local_seconds(std::chrono::seconds(wall)));
    switch (info.result) {
      // The second period begins at the instant the gap ends, so all skipped wall times share it:
      // 02:00 to 02:59:59 in Berlin on 2025-03-30 all give 01:00Z.
      case date::local_info::nonexistent:
        return {info.second.begin.time_since_epoch().count()};
      case date::local_info::ambiguous:
        // The first offset is the one before the change, the second the one after: 02:30 in Berlin
        // on 2025-10-26 gives 00:30Z with +02:00 and 01:30Z with +01:00. Without repeating hours
        // only the earlier one counts.
        if (model_.hours_repeat) {
          return {wall - info.first.offset.count(), wall - info.second.offset.count()};
        }
        return {wall - info.first.offset.count()};
      default:
        return {wall - info.first.offset.count()};
    }
  }

  const Model& model_;
  const date::time_zone& zone_;
  std::int64_t least_ = 0;
  std::int64_t most_ = 0;
};

// A start in `year`: half the time in the day before one of the zone's changes that year, or
// in the hours around it.
std::int64_t start_in(const date::time_zone& zone, int year, ModelMaker& maker) {
  const auto year_start = date::sys_seconds(date::sys_days(date::year(year) / 1 / 1));
  const auto year_end = date::sys_seconds(date::sys_days(date::year(year + 1) / 1 / 1));
  std::vector<std::int64_t> changes;
  // Collects the instants at which a period ends within the year. Asking for the period at
  // `period.end` yields the next one, because a period does not include its end. If the current
  // period outlasts the year, as Kathmandu's does in 2000, the list stays empty.
  for (auto period = zone.get_info(year_start); period.end < year_end;
       period = zone.get_info(period.end)) {
    changes.push_back(period.end.time_since_epoch().count());
  }
  // The test for an empty list comes first, as the pick below would otherwise draw from 0 to -1.
  if (!changes.empty() && maker.chance(2)) {
    const auto pick =
        static_cast<std::size_t>(maker.uniform(0, static_cast<int>(changes.size()) - 1));
    // Either from two hours before the change to one hour after it, which covers starts inside a
    // repeated stretch, or anywhere in the day before it.
    return changes[pick] +
           (maker.chance(2) ? maker.uniform(-7200, 3600) : maker.uniform(-86400, 0));
  }
  return year_start.time_since_epoch().count() + maker.uniform(0, 365 * 86400);
}

// The same cross-check in zones with changes of an hour, of half an hour and none at all (bar
// Kathmandu's quarter of an hour in 1986), starts near the changes half the time.
TEST(CronScheduleInAZone, AgreesWithADueTimeByDueTimeSearch) {
  constexpr int WINDOW_DAYS = 3 * 366;
  const std::array<std::string, 4> zones = {"Europe/Berlin", "America/New_York",
                                            "Australia/Lord_Howe", "Asia/Kathmandu"};
  ModelMaker maker(20251026);
  for (int round = 0; round < 1000; ++round) {
    // The zones take turns, so each gets 250 of the 1000 rounds.
    const std::string& zone_name = zones[static_cast<std::size_t>(round) % zones.size()];
    const date::time_zone& zone = *date::locate_zone(zone_name);
    // Kathmandu's change at midnight on 1986-01-01, at +05:30, is 1985-12-31T18:30Z. start_in
    // counts years in UTC, so it meets this change only when given 1985.
    const int year =
        zone_name == "Asia/Kathmandu" && maker.chance(4) ? 1985 : maker.uniform(1995, 2036);
    const Model model = maker.make(year, maker.chance(2));
    // Refers to `model` and `zone`, which are declared before it and so outlive it.
    const ZonedSearch search(model, zone);
    const Result<CronSchedule> schedule = CronSchedule::parse(model.expression, zone_name);
    ASSERT_TRUE(schedule.has_value()) << model.expression << ": " << schedule.error().message();

    std::int64_t after = start_in(zone, year, maker);
    for (int step = 0; step < 3; ++step) {
      const std::optional<std::int64_t> expected = search.next_after(after, WINDOW_DAYS);
      const std::optional<std::int64_t> found = schedule->next_after(after);
      if (expected) {
        ASSERT_EQ(text(found), text(expected))
            << zone_name << " " << model.expression << " after " << text(after);
      } else {
        // One day less than in the UTC test. The window here is counted in wall-clock days, so its
        // end in instants can shift by the difference between the zone's offsets, which the extra
        // day covers.
        ASSERT_TRUE(!found || *found > after + (WINDOW_DAYS - 2) * 86400)
            << zone_name << " " << model.expression << " after " << text(after) << " found "
            << text(found);
        break;
      }
      after = *found;
    }

    const std::int64_t probe = after + maker.uniform(-7200, 7200);
    // The probe is due exactly if it is the least due instant after the second before it. The wall
    // times that can stand for it lie between probe + least_ and probe + most_, so three days are
    // ample; an empty result compares unequal.
    EXPECT_EQ(schedule->matches(probe), search.next_after(probe - 1, 3) == probe)
        << zone_name << " " << model.expression << " at " << text(probe);
  }
}

}  // namespace
}  // namespace ondrel
