// Interval timers through the timer manager, the API client and the curl engine to the
// platform stand-in in a process of its own: how late after its due second each event arrives
// there, and whether each arrives exactly once.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "burst.hpp"
#include "case_standin.hpp"
#include "cases.hpp"
#include "delivery_analysis.hpp"
#include "event_record.hpp"
#include "measure.hpp"
#include "platform/log.hpp"
#include "sensor_parts.hpp"

namespace timerbench {
namespace {

// How long the requests of the window may take to arrive after it, and the timer manager and
// the engine to shut down after that; past it the case's process ends without them.
constexpr std::chrono::seconds kDrainLimit{15};
constexpr std::chrono::seconds kShutdownLimit{10};

// The timers and when they are due: rule r (from 1) is first due at first_due[r - 1].
struct Schedule {
  std::uint64_t period = 1;
  std::vector<std::int64_t> first_due;
  Window window;
};

// The firing that sent the event with execution count c was due c - 1 periods after the
// timer's first due second.
DueOf due_by_count(const Schedule& schedule) {
  return [&schedule](const ArrivedEvent& event) -> std::optional<std::int64_t> {
    if (event.rule < 1 || event.rule > static_cast<std::int64_t>(schedule.first_due.size()) ||
        event.count == 0) {
      return std::nullopt;
    }
    return schedule.first_due[static_cast<std::size_t>(event.rule - 1)] +
           static_cast<std::int64_t>((event.count - 1) * schedule.period);
  };
}

std::uint64_t expected_events(const Schedule& schedule) {
  const auto period = static_cast<std::int64_t>(schedule.period);
  std::uint64_t expected = 0;
  for (const std::int64_t first : schedule.first_due) {
    const std::int64_t from =
        std::max<std::int64_t>(0, (schedule.window.first_second - first + period - 1) / period);
    const std::int64_t to = (schedule.window.end_second - 1 - first) / period;
    if (to >= from) {
      expected += static_cast<std::uint64_t>(to - from + 1);
    }
  }
  return expected;
}

// On a shared machine other work only slows a burst down, so the fastest of a few is the one
// least disturbed.
Burst best_burst(SensorParts& parts, std::int64_t total, std::int64_t in_flight) {
  Burst best;
  for (int run = 0; run < 3; ++run) {
    const Burst next = measure_burst(parts.runtime(), parts.api_client(), total, in_flight);
    best.failed += next.failed;
    best.per_second = std::max(best.per_second, next.per_second);
  }
  return best;
}

// The floor of the lateness: the events of one second are all due at one instant, so the
// last of them comes no sooner than the engine can create that many.
void measure_floor(SensorParts& parts, std::int64_t per_second, Figures& figures) {
  // Opens as many connections as a second of the timers keeps busy, the engine's 256: warmed at
  // 64 in flight, the window's first second opened the other 192 itself, and its lateness,
  // twice that of every later second, was all of the window's 99th percentile.
  measure_burst(parts.runtime(), parts.api_client(), 2'000, 256);
  // At 64 in flight the engine reuses its pooled connections; a burst of every request at
  // once would open one connection each and leave them in TIME_WAIT for the timers to meet.
  const Burst paced = best_burst(parts, per_second, 64);
  figures.set("burst_64_per_second", paced.per_second);
  figures.set("burst_failed", static_cast<double>(paced.failed));
  figures.set("floor_ms",
              paced.per_second > 0 ? static_cast<double>(per_second) / paced.per_second * 1e3 : 0);
}

// Adds the timers in `period` equal groups, each just after a second begins, so that every
// second from the end of the ramp on has timers/period of them due at its start.
Schedule start_ramp(SensorParts& parts, const Workload& workload, int seconds) {
  const auto period = static_cast<std::int64_t>(workload.period);
  const std::int64_t group = workload.timers / period;
  const double ramp_start = std::floor(unix_now()) + 1;
  for (std::int64_t index = 0; index < period; ++index) {
    sleep_until_unix(ramp_start + static_cast<double>(index) + 0.05);
    const std::int64_t count = index + 1 == period ? workload.timers - group * index : group;
    parts.start_interval_timers(1 + group * index, count, workload.period);
  }
  Schedule schedule;
  schedule.period = workload.period;
  schedule.first_due = parts.next_due_seconds(1, workload.timers);
  // From one second past the last timer's origin, every timer runs.
  const std::int64_t last_first_due =
      *std::max_element(schedule.first_due.begin(), schedule.first_due.end());
  schedule.window.first_second = last_first_due - period + 1;
  schedule.window.end_second = schedule.window.first_second + seconds;
  return schedule;
}

}  // namespace

Figures run_delivery_case(const Settings& settings, Workload workload) {
  ondrel::log::install(ondrel::log::Level::Warn);
  const std::string record =
      fmt::format("{}/delivery_{}x{}s.record", settings.work_dir, workload.timers, workload.period);
  CaseStandin standin(settings, record);
  RecordReader reader(standin.record_path(), standin.record_start());
  resident_bytes();
  Figures figures;
  auto parts = std::make_unique<SensorParts>(standin.base_url());
  measure_floor(*parts, workload.timers / static_cast<std::int64_t>(workload.period), figures);
  const Schedule schedule = start_ramp(*parts, workload, settings.seconds);
  sleep_until_unix(static_cast<double>(schedule.window.first_second) - 0.5);
  const double cpu_before = process_cpu_seconds();
  sleep_until_unix(static_cast<double>(schedule.window.end_second) - 0.5);
  figures.set("rss_bytes", static_cast<double>(resident_bytes()));
  figures.set("rss_peak_bytes", static_cast<double>(peak_resident_bytes()));
  parts->stop_timers(1, workload.timers);
  // Requests of the window still in flight arrive now, retries included; what has not come
  // within the drain counts as lost.
  wait_for_quiet_record(standin.record_path(), std::chrono::seconds(2), kDrainLimit);
  figures.set("cpu_seconds", process_cpu_seconds() - cpu_before);
  const auto shutdown_began = std::chrono::steady_clock::now();
  const bool ended = SensorParts::shut_down_within(std::move(parts), kShutdownLimit);
  figures.set(
      "shutdown_seconds",
      ended
          ? std::chrono::duration<double>(std::chrono::steady_clock::now() - shutdown_began).count()
          : -1);
  standin.stop();
  const std::vector<ArrivedEvent> events = reader.read_events();
  const Delivery delivery =
      analyse_delivery(events, schedule.window, due_by_count(schedule), expected_events(schedule));
  put_delivery(figures, "delivery", delivery);
  figures.set("cpu_per_1000", *figures.get("cpu_seconds") /
                                  std::max<double>(1, static_cast<double>(delivery.delivered)) *
                                  1e3);
  if (standin.owned() && !settings.keep_files) {
    std::filesystem::remove(record);
  }
  return figures;
}

}  // namespace timerbench
