// Starting many timers through the timer manager, and what they cost while nothing is due.
#include <chrono>
#include <cmath>
#include <thread>

#include "cases.hpp"
#include "measure.hpp"
#include "platform/log.hpp"
#include "sensor_parts.hpp"

namespace timerbench {
namespace {

constexpr std::uint64_t kDaySeconds = 86'400;

void measure_idle(const Settings& settings, Figures& figures) {
  // The adds woke the scheduler's loop; it is asleep for a day once it has planned again.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double cpu_before = process_cpu_seconds();
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(settings.idle_seconds));
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const double cpu = process_cpu_seconds() - cpu_before;
  figures.set("idle_seconds", wall);
  figures.set("idle_cpu_seconds", cpu);
  figures.set("idle_core_percent", cpu / wall * 100);
}

}  // namespace

Figures run_start_case(const Settings& settings, bool idle) {
  ondrel::log::install(ondrel::log::Level::Warn);
  Figures figures;
  // Nothing is due for a day, so no request is sent and the address need not answer.
  SensorParts parts("http://127.0.0.1:9");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::size_t empty = resident_bytes();
  const auto began = std::chrono::steady_clock::now();
  parts.start_interval_timers(1, settings.start_timers, kDaySeconds);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const std::size_t full = resident_bytes();
  const auto timers = static_cast<double>(parts.manager().timer_count());
  figures.set("start_timers", timers);
  figures.set("start_seconds", took);
  figures.set("start_rss_empty", static_cast<double>(empty));
  figures.set("start_rss_full", static_cast<double>(full));
  figures.set("start_bytes_per_timer",
              (static_cast<double>(full) - static_cast<double>(empty)) / std::max(1.0, timers));
  if (idle) {
    measure_idle(settings, figures);
  }
  return figures;
}

}  // namespace timerbench
