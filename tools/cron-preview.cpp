// Prints the next due times of a cron expression, to check a schedule before a rule uses it.
//
//   cron-preview '0 30 9 ? * MON-FRI' --from 2025-06-06T10:00:00Z --count 3
//   cron-preview '0 30 2 * * *' --tz Europe/Berlin --from 2025-03-29T00:00:00Z
//
// One due time per line in UTC, strictly after the start (default: now); fewer lines when
// fewer due times are left. With --tz the expression is read in that zone, as a rule's
// "timezone" is, and each due time prints in the zone's local time with its offset. Status 1
// when the expression or the zone is refused, or the expression has no due time after the
// start, as a timer on it would be refused (the reason goes to standard error); 2 for a usage
// error.
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>

#include "platform/runtime/time.hpp"
#include "platform/scheduler/cron.hpp"
#include "platform/scheduler/time_zone.hpp"

namespace {

constexpr int REFUSED_STATUS = 1;
constexpr int USAGE_STATUS = 2;

struct Options {
  std::string expression;
  std::optional<std::string> from;
  std::optional<std::string> zone;
  int count = 5;
};

const CLI::Validator RFC3339(
    [](const std::string& text) -> std::string {
      const ondrel::Result<ondrel::Instant> instant = ondrel::parse_rfc3339(text);
      return instant ? "" : "not an RFC 3339 date and time: " + instant.error().message();
    },
    "RFC3339");

void define_options(CLI::App& app, Options& options) {
  app.add_option("EXPR", options.expression,
                 "Cron expression: second minute hour day-of-month month day-of-week [year], "
                 "or a nickname such as @daily")
      ->required();
  app.add_option("--from", options.from, "Print due times after this instant (default: now)")
      ->check(RFC3339);
  app.add_option("--tz", options.zone,
                 "Time zone the expression is read in, an IANA name such as Europe/Berlin; due "
                 "times then print in its local time with their offset (default: UTC)");
  app.add_option("--count", options.count, "How many due times to print")
      ->check(CLI::Range(0, std::numeric_limits<int>::max()))
      ->capture_default_str();
  app.failure_message(CLI::FailureMessage::help);
}

// Due times are whole seconds, so the first one after an instant with a fraction is also the
// first one after its whole second.
std::int64_t start_of(const Options& options) {
  if (options.from) {
    return ondrel::parse_rfc3339(*options.from).value().unix_seconds();
  }
  return ondrel::Instant::from_time_point(std::chrono::system_clock::now()).unix_seconds();
}

// The zone's local time with its offset, e.g. 2025-03-30T03:00:00+02:00. Offsets hold whole
// minutes since about 1900; the local mean times before keep their seconds (+00:53:28).
std::string local_text(const ondrel::TimeZone& zone, std::int64_t unix_seconds) {
  const std::int64_t offset = zone.period_at(unix_seconds).offset_seconds;
  const std::chrono::sys_seconds wall{std::chrono::seconds(unix_seconds + offset)};
  const auto day = std::chrono::floor<std::chrono::days>(wall);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{wall - day};
  const std::int64_t size = offset < 0 ? -offset : offset;
  std::string text = fmt::format(
      "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", static_cast<int>(date.year()),
      unsigned(date.month()), unsigned(date.day()), time.hours().count(), time.minutes().count(),
      time.seconds().count(), offset < 0 ? '-' : '+', size / 3600, size / 60 % 60);
  if (size % 60 != 0) {
    text += fmt::format(":{:02}", size % 60);
  }
  return text;
}

std::string due_text(const Options& options, const ondrel::TimeZone& zone,
                     std::int64_t unix_seconds) {
  if (options.zone) {
    return local_text(zone, unix_seconds);
  }
  return ondrel::format_rfc3339_z(ondrel::Instant::from_unix(unix_seconds).value());
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Prints the next due times of a cron expression, in UTC or in a time zone",
               "cron-preview");
  Options options;
  define_options(app, options);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : USAGE_STATUS;
  }

  const ondrel::Result<ondrel::CronSchedule> schedule = ondrel::CronSchedule::parse(
      options.expression, options.zone.value_or(std::string(ondrel::UTC_ZONE_NAME)));
  if (!schedule) {
    fmt::print(stderr, "cron-preview: {}\n", schedule.error().message());
    return REFUSED_STATUS;
  }
  const ondrel::Result<std::int64_t> first = schedule->first_due_after(start_of(options));
  if (!first) {
    fmt::print(stderr, "cron-preview: {}\n", first.error().message());
    return REFUSED_STATUS;
  }
  std::optional<std::int64_t> next = *first;
  for (int printed = 0; printed < options.count && next; ++printed) {
    fmt::print("{}\n", due_text(options, schedule->time_zone(), *next));
    next = schedule->next_after(*next);
  }
  return 0;
}
