/*
 * These tests pin how a trigger reference and its JSON parameters become a TimerConfig, and how
 * that configuration is named and printed. Parsing cases are table rows handed to expect_outcomes,
 * which runs each through TimerConfig::from_trigger and compares either the configuration or the
 * whole error text. Error texts are matched exactly, so rewording a message or changing how
 * parameters are written back as JSON fails rows here. Timers are not started, so values that can
 * only be refused at start still count as valid configurations.
 */
#include "timers/config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace ondrel {
namespace {

// Fixed as a number so the date tests compare against a value that does not come from the parser
// they check.
constexpr std::int64_t NOON_2025_06_01 = 1'748'779'200;

Instant at(std::int64_t seconds, std::uint32_t nanos = 0) {
  return Instant::from_unix(seconds, nanos).value();
}

// A case either yields a configuration or fails with exactly this text.
using Outcome = std::variant<TimerConfig, std::string>;

// The parameters stay as text so that a failing row can print what it was given, and the
// alternative held by the expected outcome decides whether the row should succeed.
struct Case {
  std::string_view trigger;
  std::string params;  // JSON text
  Outcome expected;
};

// A fatal assertion returns from this helper only: the first row with the wrong kind of outcome
// ends its table, while the calling test carries on. A mere mismatch of value or text lets the
// later rows run.
void expect_outcomes(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Errors quote the parsed value written out again, not this text, so expected messages have no
    // spaces after colons, keys in sorted order, and 1e3 shown as 1000.0.
    const json::Value params = json::Value::parse(c.params);
    const Result<TimerConfig> read = TimerConfig::from_trigger(c.trigger, params);
    if (const auto* config = std::get_if<TimerConfig>(&c.expected)) {
      // Must be fatal, because the next check dereferences the result.
      ASSERT_TRUE(read.has_value())
          << c.trigger << " " << c.params << ": " << read.error().message();
      EXPECT_EQ(*read, *config) << c.params << " gave " << to_string(*read);
    } else {
      ASSERT_FALSE(read.has_value())
          << c.trigger << " " << c.params << " gave " << to_string(*read);
      EXPECT_EQ(read.error().message(), std::get<std::string>(c.expected));
      // The parser's own reason is folded into the message text, so no separate cause is attached.
      EXPECT_EQ(read.error().cause(), nullptr);
    }
  }
}

TEST(TimerConfigTrigger, OnlyTheExactReferencesAreKnown) {
  // The byte 0xff never occurs in UTF-8, so this value cannot be written as JSON text. The
  // expected message names the trigger alone, even with such parameters.
  const json::Value unwritable = std::string("\xff");
  // Near misses: different case, an incomplete name, nothing at all, and a trailing space.
  // References are neither trimmed nor case-folded.
  for (const std::string_view trigger :
       {"core.IntervalTimer", "core.timer", "", "core.crontimer "}) {
    const Result<TimerConfig> read = TimerConfig::from_trigger(trigger, unwritable);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), fmt::format("Unknown timer trigger type: {}", trigger));
  }
}

TEST(TimerConfigInterval, ReadsIntegerIntervalsAndTheirUnits) {
  const std::string interval_error = "Missing or invalid 'interval' field in params: ";
  const std::string unit_error = "Failed to parse 'unit' field: ";
  const std::string unknown_unit =
      unit_error + "unknown variant `{}`, expected one of `seconds`, `minutes`, `hours`, `days`";
  const auto unknown = [&](std::string_view name) {
    // The pattern is assembled at run time, so it needs fmt::runtime to get past fmt's
    // compile-time check of format strings.
    return fmt::format(fmt::runtime(unknown_unit), name);
  };
  const auto interval = [](std::uint64_t count, TimeUnit unit) {
    return TimerConfig(Interval{count, unit});
  };
  // Only JSON integers from 0 to 18446744073709551615 pass. One more than that maximum is read as
  // a floating-point number and refused, as is 5.0 despite being whole. Zero is accepted at this
  // stage. A unit may be a string or a map with one key whose value is null, and leaving it out
  // means seconds.
  expect_outcomes({
      {INTERVAL_TRIGGER, R"({"interval": 5})", interval(5, TimeUnit::Seconds)},
      {INTERVAL_TRIGGER, R"({"unit": "minutes", "interval": 5})", interval(5, TimeUnit::Minutes)},
      {INTERVAL_TRIGGER, R"({"interval": 2, "unit": "hours"})", interval(2, TimeUnit::Hours)},
      {INTERVAL_TRIGGER, R"({"interval": 1, "unit": "days"})", interval(1, TimeUnit::Days)},
      {INTERVAL_TRIGGER, R"({"interval": 3, "unit": {"hours": null}})",
       interval(3, TimeUnit::Hours)},
      {INTERVAL_TRIGGER, R"({"interval": 0})", interval(0, TimeUnit::Seconds)},
      {INTERVAL_TRIGGER, R"({"interval": 18446744073709551615})",
       interval(18'446'744'073'709'551'615u, TimeUnit::Seconds)},
      {INTERVAL_TRIGGER, R"({"interval": 10, "expression": "x"})", interval(10, TimeUnit::Seconds)},
      {INTERVAL_TRIGGER, "null", interval_error + "null"},
      {INTERVAL_TRIGGER, "[5]", interval_error + "[5]"},
      {INTERVAL_TRIGGER, "{}", interval_error + "{}"},
      {INTERVAL_TRIGGER, R"({"interval": "5"})", interval_error + R"({"interval":"5"})"},
      {INTERVAL_TRIGGER, R"({"interval": 5.0})", interval_error + R"({"interval":5.0})"},
      {INTERVAL_TRIGGER, R"({"interval": 1e3})", interval_error + R"({"interval":1000.0})"},
      {INTERVAL_TRIGGER, R"({"interval": -1})", interval_error + R"({"interval":-1})"},
      {INTERVAL_TRIGGER, R"({"interval": true})", interval_error + R"({"interval":true})"},
      {INTERVAL_TRIGGER, R"({"interval": 18446744073709551616})",
       interval_error + R"({"interval":1.8446744073709552e+19})"},
      // The unit is looked at only once the interval is accepted.
      {INTERVAL_TRIGGER, R"({"unit": "weeks", "interval": "5"})",
       interval_error + R"({"interval":"5","unit":"weeks"})"},
      {INTERVAL_TRIGGER, R"({"interval": 5, "unit": "Minutes"})", unknown("Minutes")},
      {INTERVAL_TRIGGER, R"({"interval": 5, "unit": "weeks"})", unknown("weeks")},
      {INTERVAL_TRIGGER, R"({"interval": 5, "unit": {"weeks": null}})", unknown("weeks")},
      {INTERVAL_TRIGGER, R"({"interval": 5, "unit": null})",
       unit_error + "invalid type: null, expected string or map"},
      {INTERVAL_TRIGGER, R"({"interval": 5, "unit": 60})",
       unit_error + "invalid type: integer `60`, expected string or map"},
      {INTERVAL_TRIGGER, R"({"interval": 5, "unit": {"hours": 1}})",
       unit_error + "invalid type: integer `1`, expected unit variant"},
      {INTERVAL_TRIGGER, R"({"interval": 5, "unit": {}})",
       unit_error + "invalid length 0, expected a map with a single key"},
      {INTERVAL_TRIGGER, R"({"interval": 5, "unit": {"hours": null, "days": null}})",
       unit_error + "invalid length 2, expected a map with a single key"},
  });
}

// The expression is not checked as cron here: an empty string and surrounding whitespace come
// through intact. The \t inside the raw string is a JSON escape, which parsing turns into the real
// tab expected in the result.
TEST(TimerConfigCron, CopiesAnyStringExpressionUnchanged) {
  const std::string error = "Missing or invalid 'expression' field in params: ";
  expect_outcomes({
      {CRON_TRIGGER, R"({"expression": "0 */5 * * * *"})", TimerConfig(Cron{"0 */5 * * * *"})},
      {CRON_TRIGGER, R"({"expression": " not cron\t", "interval": 5})",
       TimerConfig(Cron{" not cron\t"})},
      {CRON_TRIGGER, R"({"expression": ""})", TimerConfig(Cron{""})},
      {CRON_TRIGGER, R"({"interval": 5})", error + R"({"interval":5})"},
      {CRON_TRIGGER, R"({"expression": 5})", error + R"({"expression":5})"},
      {CRON_TRIGGER, R"({"expression": null})", error + R"({"expression":null})"},
      {CRON_TRIGGER, R"("0 * * * * *")", error + R"("0 * * * * *")"},
  });
}

// Only an absent time zone falls back to UTC; an explicit null is an error, like any other value
// that is not a string.
TEST(TimerConfigCron, TakesATimeZoneAsGivenOrUtc) {
  const std::string error = "Invalid 'timezone' field in params: ";
  expect_outcomes({
      {CRON_TRIGGER, R"({"expression": "0 0 9 * * *", "timezone": "Europe/Berlin"})",
       TimerConfig(Cron{"0 0 9 * * *", "Europe/Berlin"})},
      // Whether the zone exists is decided when the timer starts.
      {CRON_TRIGGER, R"({"expression": "0 0 9 * * *", "timezone": " Mars/Olympus"})",
       TimerConfig(Cron{"0 0 9 * * *", " Mars/Olympus"})},
      {CRON_TRIGGER, R"({"expression": "0 0 9 * * *"})", TimerConfig(Cron{"0 0 9 * * *", "UTC"})},
      {CRON_TRIGGER, R"({"expression": "0 0 9 * * *", "timezone": 1})",
       error + R"({"expression":"0 0 9 * * *","timezone":1})"},
      {CRON_TRIGGER, R"({"expression": "0 0 9 * * *", "timezone": null})",
       error + R"({"expression":"0 0 9 * * *","timezone":null})"},
      // The expression's own error comes first.
      {CRON_TRIGGER, R"({"timezone": "Europe/Berlin"})",
       R"(Missing or invalid 'expression' field in params: {"timezone":"Europe/Berlin"})"},
  });
}

// This is the reverse of the lookup in from_trigger, so both must agree on the same three
// constants.
TEST(TimerConfig, NamesTheTriggerOfEachAlternative) {
  EXPECT_EQ(trigger_of(Interval{5, TimeUnit::Seconds}), INTERVAL_TRIGGER);
  EXPECT_EQ(trigger_of(Cron{"@daily", "Europe/Berlin"}), CRON_TRIGGER);
  EXPECT_EQ(trigger_of(DateTime{at(NOON_2025_06_01)}), DATETIME_TRIGGER);
}

TEST(TimerConfigDateTime, ReadsRfc3339TextIntoUtc) {
  const std::string failed = "Failed to parse 'fire_at' as DateTime: ";
  // Appended only when the value has the wrong JSON type. A string that fails to parse reports
  // just its own reason.
  const std::string expected_text = ", expected an RFC 3339 formatted date and time string";
  const auto fire_at = [](Instant instant) { return TimerConfig(DateTime{instant}); };
  // A space or a lowercase t may separate date and time, but an offset is required. The +02:00 row
  // is 10:00:00.25 UTC, hence noon minus 7200 seconds plus 250'000'000 nanoseconds. A null fire_at
  // counts as present with the wrong type, not as missing.
  expect_outcomes({
      {DATETIME_TRIGGER, R"({"fire_at": "2025-06-01 12:00:00Z"})", fire_at(at(NOON_2025_06_01))},
      {DATETIME_TRIGGER, R"({"fire_at": "2025-06-01t12:00:00.25+02:00"})",
       fire_at(at(NOON_2025_06_01 - 2 * 3600, 250'000'000))},
      {DATETIME_TRIGGER, R"({"fire_at": "1970-01-01T00:00:00Z"})", fire_at(Instant())},
      {DATETIME_TRIGGER, R"({"at": "2025-06-01T12:00:00Z"})",
       R"(Missing 'fire_at' field in params: {"at":"2025-06-01T12:00:00Z"})"},
      {DATETIME_TRIGGER, "null", "Missing 'fire_at' field in params: null"},
      {DATETIME_TRIGGER, R"({"fire_at": 5})", failed + "invalid type: integer `5`" + expected_text},
      {DATETIME_TRIGGER, R"({"fire_at": null})", failed + "invalid type: null" + expected_text},
      {DATETIME_TRIGGER, R"({"fire_at": "2025-06-01T12:00:00"})",
       failed + "premature end of input"},
      {DATETIME_TRIGGER, R"({"fire_at": "2025-02-30T12:00:00Z"})",
       failed + "input is out of range"},
  });
}

TEST(TimerConfigError, ShowsParametersThatCannotBeWrittenAsInvalid) {
  json::Value not_utf8 = json::Value::object();
  // Set directly on the value, since the invalid byte has to be inside a string when the error
  // message is built.
  not_utf8["interval"] = std::string("5\xff");
  const Result<TimerConfig> read = TimerConfig::from_trigger(INTERVAL_TRIGGER, not_utf8);
  ASSERT_FALSE(read.has_value());
  // A failure to write the parameters must not replace the real error, so a placeholder stands
  // where the JSON would be.
  EXPECT_EQ(read.error().message(), "Missing or invalid 'interval' field in params: <invalid>");
}

TEST(TimerConfigPrinted, ShowsEachAlternativeForLogLines) {
  const std::pair<TimerConfig, std::string> cases[] = {
      {Interval{5, TimeUnit::Minutes}, "Interval { interval: 5, unit: Minutes }"},
      {Interval{18'446'744'073'709'551'615u, TimeUnit::Days},
       "Interval { interval: 18446744073709551615, unit: Days }"},
      {Cron{"0 * * * * *"}, R"(Cron { expression: "0 * * * * *" })"},
      {Cron{"0 0 9 * * *", "UTC"}, R"(Cron { expression: "0 0 9 * * *" })"},
      {Cron{"0 0 9 * * *", "Europe/Berlin"},
       R"(Cron { expression: "0 0 9 * * *", timezone: "Europe/Berlin" })"},
      {Cron{"0 0 9 * * *", "Mars\n"}, R"(Cron { expression: "0 0 9 * * *", timezone: "Mars\n" })"},
      {Cron{"a\"b\\c\n\t\r\x01\x7f\u0085é"},
       R"(Cron { expression: "a\"b\\c\n\t\r\u{1}\u{7f}\u{85}é" })"},
      {DateTime{at(NOON_2025_06_01)}, "DateTime { fire_at: 2025-06-01T12:00:00Z }"},
      {DateTime{at(NOON_2025_06_01, 500'000'000)},
       "DateTime { fire_at: 2025-06-01T12:00:00.500Z }"},
  };
  for (const auto& [config, printed] : cases) {
    EXPECT_EQ(to_string(config), printed);
  }
}

TEST(TimeUnit, NamesAndLengths) {
  // Hides the outer Case within this test, as these rows need different fields.
  struct Case {
    TimeUnit unit;
    std::uint64_t seconds;
    std::string_view json;
    std::string_view display;
  };
  // The two names are not interchangeable: parameters accept only the lowercase one, and "Minutes"
  // is refused as a unit above, while printed configurations use the capitalised one.
  const Case cases[] = {
      {TimeUnit::Seconds, 1, "seconds", "Seconds"},
      {TimeUnit::Minutes, 60, "minutes", "Minutes"},
      {TimeUnit::Hours, 3'600, "hours", "Hours"},
      {TimeUnit::Days, 86'400, "days", "Days"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(seconds_per(c.unit), c.seconds);
    EXPECT_EQ(json_name(c.unit), c.json);
    EXPECT_EQ(display_name(c.unit), c.display);
  }
}

}  // namespace
}  // namespace ondrel
