#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error.hpp"
#include "platform/json/read.hpp"
#include "platform/runtime/time.hpp"

// What kind of timer a rule wants, read from its trigger reference and parameters. Only the
// shape of the parameters is checked here; whether the timer can run (an interval of zero, a
// time in the past, a cron expression that does not parse) is the timer manager's call.
namespace ondrel {

enum class TimeUnit { Seconds, Minutes, Hours, Days };

inline constexpr std::array<TimeUnit, 4> ALL_TIME_UNITS = {TimeUnit::Seconds, TimeUnit::Minutes,
                                                           TimeUnit::Hours, TimeUnit::Days};

// The length of one unit: 1, 60, 3600 or 86400.
std::uint64_t seconds_per(TimeUnit unit);
// The name in trigger parameters: "seconds", "minutes", "hours", "days".
std::string_view json_name(TimeUnit unit);
// The name in log lines: "Seconds", "Minutes", "Hours", "Days".
std::string_view display_name(TimeUnit unit);

struct Interval {
  std::uint64_t interval = 0;
  TimeUnit unit = TimeUnit::Seconds;
  friend bool operator==(const Interval&, const Interval&) = default;
};

// The zone of a cron rule that names none.
inline constexpr std::string_view DEFAULT_CRON_TIMEZONE = "UTC";

struct Cron {
  // Exactly as received: not trimmed and not checked.
  std::string expression;
  // The IANA name of the zone whose wall clock the expression follows, exactly as received;
  // whether the system knows it is the timer manager's call.
  std::string timezone = std::string(DEFAULT_CRON_TIMEZONE);
  friend bool operator==(const Cron&, const Cron&) = default;
};

struct DateTime {
  Instant fire_at;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

inline constexpr std::string_view INTERVAL_TRIGGER = "core.intervaltimer";
inline constexpr std::string_view CRON_TRIGGER = "core.crontimer";
inline constexpr std::string_view DATETIME_TRIGGER = "core.datetimetimer";
// Every timer trigger the service can run, in the order of the configuration's alternatives.
inline constexpr std::array<std::string_view, 3> TIMER_TRIGGERS = {INTERVAL_TRIGGER, CRON_TRIGGER,
                                                                   DATETIME_TRIGGER};

// A variant, so std::visit, std::get and std::holds_alternative apply directly.
class TimerConfig : public std::variant<Interval, Cron, DateTime> {
 public:
  using variant::variant;

  // The error is one line of text naming what is wrong with the parameters.
  static Result<TimerConfig> from_trigger(std::string_view trigger_ref, const json::Value& params);
};

// The trigger reference that selects the configuration's alternative.
std::string_view trigger_of(const TimerConfig& config);

// The form in log lines: Interval { interval: 5, unit: Minutes },
// Cron { expression: "0 * * * * *" }, DateTime { fire_at: 2025-06-01T12:00:00Z }; a cron rule
// in a zone other than UTC adds it: Cron { expression: "0 0 9 * * *", timezone: "Europe/Berlin" }.
std::string to_string(const TimerConfig& config);

}  // namespace ondrel
