/*
 * Turns a rule's trigger reference and JSON parameters into a typed timer configuration, and gives
 * units, triggers and configurations their text forms. The trigger reference picks one reader,
 * which looks its fields up in the parameters; the first one that is missing or of the wrong shape
 * ends the reading with a one-line error. The functions keep no state, but they lean on tables in
 * the header whose content and order must match the code here.
 */
#include "timers/config.hpp"

#include <fmt/format.h>

#include <expected>
#include <optional>
#include <utility>

#include "platform/json/write.hpp"
#include "platform/quote.hpp"

namespace ondrel {
namespace {

// Shown in the error for an unknown unit. It repeats the names json_name returns, so a new unit
// has to be added in both places.
constexpr std::string_view EXPECTED_UNITS = "one of `seconds`, `minutes`, `hours`, `days`";
constexpr std::string_view EXPECTED_DATETIME = "an RFC 3339 formatted date and time string";

// Members exist only in objects: any other value answers every lookup with nothing.
const json::Value* member(const json::Value& params, std::string_view name) {
  if (!params.is_object()) {
    return nullptr;
  }
  // A member that is present but null still yields a pointer, to a JSON null, so callers can tell
  // it from a missing one. The pointer leads into `params` and is valid only while that value
  // lives unchanged.
  const auto found = params.find(name);
  return found == params.end() ? nullptr : &*found;
}

// Only a JSON integer counts; 5.0 and 1e3 are floating point and "5" is a string.
std::optional<std::uint64_t> unsigned_integer(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    // A number stored as signed may still be zero or more, so the sign decides: 5 is returned as
    // 5, while -1 gives nothing instead of wrapping to a huge unsigned count.
    case json::Value::value_t::number_integer: {
      const auto signed_value = value.get<std::int64_t>();
      if (signed_value < 0) {
        return std::nullopt;
      }
      return static_cast<std::uint64_t>(signed_value);
    }
    default:
      return std::nullopt;
  }
}

std::optional<TimeUnit> unit_named(std::string_view name) {
  // The match is exact and case-sensitive: "hours" is found, "Hours" is not. A unit left out of
  // ALL_TIME_UNITS could not be read.
  for (const TimeUnit unit : ALL_TIME_UNITS) {
    if (json_name(unit) == name) {
      return unit;
    }
  }
  return std::nullopt;
}

// Either the name as a string or the one-member object {"hours": null}; the error is the JSON
// reader's message.
std::expected<TimeUnit, std::string> read_unit(const json::Value& value) {
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    if (const auto unit = unit_named(name)) {
      return *unit;
    }
    return std::unexpected(json::unknown_variant(name, EXPECTED_UNITS));
  }
  if (!value.is_object()) {
    return std::unexpected(json::invalid_type(json::describe(value), "string or map"));
  }
  // Must come before the first member is read, since an empty object has none. {"hours": null}
  // passes with size 1; {} and an object with two units fail here.
  if (value.size() != 1) {
    return std::unexpected(json::invalid_length(value.size(), "a map with a single key"));
  }
  const auto only = value.items().begin();
  const auto unit = unit_named(only.key());
  if (!unit) {
    return std::unexpected(json::unknown_variant(only.key(), EXPECTED_UNITS));
  }
  if (!only.value().is_null()) {
    return std::unexpected(json::invalid_type(json::describe(only.value()), "unit variant"));
  }
  return *unit;
}

Result<TimerConfig> read_interval(const json::Value& params) {
  const json::Value* interval = member(params, "interval");
  const std::optional<std::uint64_t> count = interval ? unsigned_integer(*interval) : std::nullopt;
  if (!count) {
    return fail(fmt::format("Missing or invalid 'interval' field in params: {}",
                            json::compact_json(params)));
  }
  // A missing unit means seconds, so {"interval": 5} becomes 5 seconds. A unit that is present
  // must be readable: even null is an error and does not fall back to seconds.
  TimeUnit unit = TimeUnit::Seconds;
  if (const json::Value* unit_value = member(params, "unit")) {
    const auto read = read_unit(*unit_value);
    if (!read) {
      return fail(fmt::format("Failed to parse 'unit' field: {}", read.error()));
    }
    unit = *read;
  }
  return Interval{*count, unit};
}

Result<TimerConfig> read_cron(const json::Value& params) {
  const json::Value* expression = member(params, "expression");
  if (expression == nullptr || !expression->is_string()) {
    return fail(fmt::format("Missing or invalid 'expression' field in params: {}",
                            json::compact_json(params)));
  }
  // The timezone starts at its default, UTC, and is replaced only when the parameters name one; a
  // null timezone is rejected, not taken as absent.
  Cron cron{.expression = expression->get<std::string>()};
  if (const json::Value* timezone = member(params, "timezone")) {
    if (!timezone->is_string()) {
      return fail(
          fmt::format("Invalid 'timezone' field in params: {}", json::compact_json(params)));
    }
    cron.timezone = timezone->get<std::string>();
  }
  return cron;
}

Result<TimerConfig> read_datetime(const json::Value& params) {
  const json::Value* fire_at = member(params, "fire_at");
  if (fire_at == nullptr) {
    return fail(fmt::format("Missing 'fire_at' field in params: {}", json::compact_json(params)));
  }
  constexpr std::string_view failed = "Failed to parse 'fire_at' as DateTime: ";
  if (!fire_at->is_string()) {
    return fail(fmt::format("{}{}", failed,
                            json::invalid_type(json::describe(*fire_at), EXPECTED_DATETIME)));
  }
  const Result<Instant> instant = parse_rfc3339(fire_at->get_ref<const std::string&>());
  if (!instant) {
    return fail(fmt::format("{}{}", failed, instant.error().message()));
  }
  return DateTime{*instant};
}

}  // namespace

std::uint64_t seconds_per(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Seconds:
      return 1;
    case TimeUnit::Minutes:
      return 60;
    case TimeUnit::Hours:
      return 3'600;
    case TimeUnit::Days:
      return 86'400;
  }
  return 1;
}

std::string_view json_name(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Seconds:
      return "seconds";
    case TimeUnit::Minutes:
      return "minutes";
    case TimeUnit::Hours:
      return "hours";
    case TimeUnit::Days:
      return "days";
  }
  return "seconds";
}

std::string_view display_name(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Seconds:
      return "Seconds";
    case TimeUnit::Minutes:
      return "Minutes";
    case TimeUnit::Hours:
      return "Hours";
    case TimeUnit::Days:
      return "Days";
  }
  return "Seconds";
}

Result<TimerConfig> TimerConfig::from_trigger(std::string_view trigger_ref,
                                              const json::Value& params) {
  if (trigger_ref == INTERVAL_TRIGGER) {
    return read_interval(params);
  }
  if (trigger_ref == CRON_TRIGGER) {
    return read_cron(params);
  }
  if (trigger_ref == DATETIME_TRIGGER) {
    return read_datetime(params);
  }
  return fail(fmt::format("Unknown timer trigger type: {}", trigger_ref));
}

std::string_view trigger_of(const TimerConfig& config) {
  // index() is the position of the held alternative, so TIMER_TRIGGERS must follow the variant's
  // order: a Cron has index 1 and gives "core.crontimer". Reordering one without the other would
  // still compile and return the wrong trigger.
  return TIMER_TRIGGERS[config.index()];
}

std::string to_string(const TimerConfig& config) {
  struct Printer {
    std::string operator()(const Interval& timer) const {
      return fmt::format("Interval {{ interval: {}, unit: {} }}", timer.interval,
                         display_name(timer.unit));
    }
    std::string operator()(const Cron& timer) const {
      // The default zone is left out, so a rule that names UTC itself prints the same as one that
      // names no zone.
      if (timer.timezone == DEFAULT_CRON_TIMEZONE) {
        return fmt::format("Cron {{ expression: {} }}", debug_quote(timer.expression));
      }
      return fmt::format("Cron {{ expression: {}, timezone: {} }}", debug_quote(timer.expression),
                         debug_quote(timer.timezone));
    }
    std::string operator()(const DateTime& timer) const {
      return fmt::format("DateTime {{ fire_at: {} }}", format_rfc3339_z(timer.fire_at));
    }
  };
  return std::visit(Printer{}, config);
}

}  // namespace ondrel
