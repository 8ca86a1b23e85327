// Nanoseconds per next-due-time search, for schedules of different shapes. The starts are
// spread over a century so that month ends, leap days and year ends all take their turn.
// Beside them, what a timer's start costs: reading an expression and finding its first due
// time, also for expressions that have none. The same in time zones, with starts spread over
// the century and starts in the hours around each change of a zone's clocks.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "platform/scheduler/cron.hpp"
#include "platform/scheduler/time_zone.hpp"

namespace {

const std::vector<std::int64_t>& starts() {
  static const std::vector<std::int64_t> table = [] {
    std::mt19937_64 random(42);
    // 2000-01-01T00:00:00Z to 2100-01-01T00:00:00Z.
    std::uniform_int_distribution<std::int64_t> between(946'684'800, 4'102'444'800);
    std::vector<std::int64_t> values(4096);
    for (std::int64_t& value : values) {
      value = between(random);
    }
    return values;
  }();
  return table;
}

void next_after(benchmark::State& state, const char* expression) {
  const ondrel::CronSchedule schedule = ondrel::CronSchedule::parse(expression).value();
  const std::vector<std::int64_t>& from = starts();
  std::size_t turn = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(schedule.next_after(from[turn]));
    turn = (turn + 1) % from.size();
  }
}

// Starts within two hours of the zone's changes from 2000 to 2036, where a search maps its
// wall time through a gap or a repeated hour.
const std::vector<std::int64_t>& starts_near_changes(const ondrel::TimeZone& zone) {
  static std::vector<std::int64_t> table;
  table.clear();
  std::mt19937_64 random(7);
  std::uniform_int_distribution<std::int64_t> around(-7200, 7200);
  for (ondrel::TimeZone::Period period = zone.period_at(946'684'800); period.end < 2'114'380'800;
       period = zone.period_at(period.end)) {
    for (int i = 0; i < 16; ++i) {
      table.push_back(period.end + around(random));
    }
  }
  return table;
}

void next_after_in(benchmark::State& state, const char* expression, const char* zone) {
  const ondrel::CronSchedule schedule = ondrel::CronSchedule::parse(expression, zone).value();
  const std::vector<std::int64_t>& from = starts();
  std::size_t turn = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(schedule.next_after(from[turn]));
    turn = (turn + 1) % from.size();
  }
}

void near_changes_in(benchmark::State& state, const char* expression, const char* zone) {
  const ondrel::CronSchedule schedule = ondrel::CronSchedule::parse(expression, zone).value();
  const std::vector<std::int64_t> from = starts_near_changes(schedule.time_zone());
  std::size_t turn = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(schedule.next_after(from[turn]));
    turn = (turn + 1) % from.size();
  }
}

// Each search starts where the previous one ended, as a scheduler does.
void successive(benchmark::State& state, const char* expression) {
  const ondrel::CronSchedule schedule = ondrel::CronSchedule::parse(expression).value();
  std::int64_t after = starts().front();
  for (auto _ : state) {
    const std::optional<std::int64_t> next = schedule.next_after(after);
    after = next ? *next : starts().front();
    benchmark::DoNotOptimize(after);
  }
}

// What starting a timer costs for the expression: reading it and finding its first due time
// from now, or that it has none, as a refusal does.
void parse_and_first_due(benchmark::State& state, const char* expression) {
  const std::int64_t now = 1'750'000'000;
  for (auto _ : state) {
    const ondrel::Result<ondrel::CronSchedule> schedule = ondrel::CronSchedule::parse(expression);
    benchmark::DoNotOptimize(schedule->first_due_after(now));
  }
}

void parse_and_first_due_in(benchmark::State& state, const char* expression, const char* zone) {
  const std::int64_t now = 1'750'000'000;
  for (auto _ : state) {
    const ondrel::Result<ondrel::CronSchedule> schedule =
        ondrel::CronSchedule::parse(expression, zone);
    benchmark::DoNotOptimize(schedule->first_due_after(now));
  }
}

void parse(benchmark::State& state, const char* expression) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(ondrel::CronSchedule::parse(expression));
  }
}

BENCHMARK_CAPTURE(next_after, every_second, "* * * * * *");
BENCHMARK_CAPTURE(next_after, every_5_minutes, "0 */5 * * * *");
BENCHMARK_CAPTURE(next_after, friday_13th, "0 0 0 13 * FRI");
BENCHMARK_CAPTURE(next_after, yearly, "@yearly");
BENCHMARK_CAPTURE(next_after, leap_day_monday, "0 0 0 29 2 MON");
BENCHMARK_CAPTURE(next_after, never_due, "0 0 0 30 2 *");
BENCHMARK_CAPTURE(next_after, year_field_past, "0 0 0 * * * 1999");
BENCHMARK_CAPTURE(successive, every_second, "* * * * * *");
BENCHMARK_CAPTURE(successive, weekdays_9_30, "0 30 9 ? * MON-FRI");
BENCHMARK_CAPTURE(parse, weekdays_9_30, "0 30 9 ? * MON-FRI");
// Refused, or nearly: the years left without a due day are dropped while parsing, so the
// search itself never walks through them.
BENCHMARK_CAPTURE(parse_and_first_due, february_30th, "0 0 0 30 2 *");
BENCHMARK_CAPTURE(parse_and_first_due, leap_day_monday_none, "0 0 0 29 2 MON 2025-2043");
BENCHMARK_CAPTURE(parse_and_first_due, leap_day_monday_2044, "0 0 0 29 2 MON 2025-2044");
BENCHMARK_CAPTURE(parse_and_first_due, friday_31st_last_year, "59 59 23 31 * FRI 9999");
BENCHMARK_CAPTURE(parse_and_first_due, every_fourth_century, "0 0 0 29 2 * 0-9999/400");
BENCHMARK_CAPTURE(parse_and_first_due, weekdays_9_30, "0 30 9 ? * MON-FRI");

BENCHMARK_CAPTURE(next_after_in, berlin_weekdays_9_30, "0 30 9 ? * MON-FRI", "Europe/Berlin");
BENCHMARK_CAPTURE(next_after_in, berlin_every_5_minutes, "0 */5 * * * *", "Europe/Berlin");
BENCHMARK_CAPTURE(next_after_in, new_york_friday_13th, "0 0 0 13 * FRI", "America/New_York");
BENCHMARK_CAPTURE(next_after_in, kathmandu_daily, "@daily", "Asia/Kathmandu");
BENCHMARK_CAPTURE(near_changes_in, berlin_every_second, "* * * * * *", "Europe/Berlin");
BENCHMARK_CAPTURE(near_changes_in, berlin_2_30, "0 30 2 * * *", "Europe/Berlin");
BENCHMARK_CAPTURE(near_changes_in, berlin_hourly_30, "0 30 * * * *", "Europe/Berlin");
BENCHMARK_CAPTURE(near_changes_in, new_york_every_10_s, "*/10 * * * * *", "America/New_York");
BENCHMARK_CAPTURE(near_changes_in, lord_howe_quarters, "0 */15 * * * *", "Australia/Lord_Howe");
BENCHMARK_CAPTURE(parse_and_first_due_in, berlin_weekdays_9_30, "0 30 9 ? * MON-FRI",
                  "Europe/Berlin");

}  // namespace
