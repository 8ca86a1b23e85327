// The engine's creations per second with many requests in flight, the parts wired as the
// service wires them and driven through the API client as firings drive it: the figure that a
// bare libcurl client with as many threads as the engine has loops (bench/curl_floor.cpp)
// anchors.
#include "burst.hpp"
#include "case_standin.hpp"
#include "cases.hpp"
#include "measure.hpp"
#include "platform/log.hpp"
#include "sensor_parts.hpp"

namespace timerbench {
namespace {

constexpr int kRuns = 3;

struct RateRun {
  Burst burst;
  double cpu_seconds = 0;
};

RateRun timed_burst(SensorParts& parts, const Settings& settings) {
  const double cpu_before = process_cpu_seconds();
  const Burst burst = measure_burst(parts.runtime(), parts.api_client(), settings.rate_requests,
                                    settings.rate_in_flight);
  return {.burst = burst, .cpu_seconds = process_cpu_seconds() - cpu_before};
}

}  // namespace

Figures run_rate_case(const Settings& settings) {
  ondrel::log::install(ondrel::log::Level::Warn);
  CaseStandin standin(settings, "");
  SensorParts parts(standin.base_url());
  // Opens the connections, which the measured bursts then take from the pool.
  measure_burst(parts.runtime(), parts.api_client(), settings.rate_in_flight * 4,
                settings.rate_in_flight);
  // Other work on a shared machine only slows a burst down: the fastest is the least disturbed.
  RateRun best;
  std::int64_t failed = 0;
  for (int run = 0; run < kRuns; ++run) {
    const RateRun next = timed_burst(parts, settings);
    failed += next.burst.failed;
    if (next.burst.per_second > best.burst.per_second) {
      best = next;
    }
  }
  Figures figures;
  figures.set("rate_per_second", best.burst.per_second);
  figures.set("rate_cpu_us_per_request",
              best.cpu_seconds * 1e6 / static_cast<double>(settings.rate_requests));
  figures.set("rate_failed", static_cast<double>(failed));
  figures.set("rate_http_loops", parts.http_loops());
  figures.set("rate_in_flight", static_cast<double>(settings.rate_in_flight));
  figures.set("rate_requests", static_cast<double>(settings.rate_requests));
  return figures;
}

}  // namespace timerbench
