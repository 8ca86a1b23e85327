#pragma once

// Operations (ops/): what operators and the service manager see of the running service. The
// metrics listener with its probes (operations, probes), the operator's list of the running
// timers (timers_json), the main loop's pulse behind /healthz and the watchdog (pulse), and
// systemd's notifications (operations). It stands on every subsystem below main and is used
// by main alone.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/client.hpp"
#include "metrics/metrics.hpp"
#include "metrics/status.hpp"
#include "ops/pulse.hpp"
#include "platform/error.hpp"
#include "platform/observe/exposer.hpp"
#include "platform/observe/scrape_gauges.hpp"
#include "platform/runtime/clock.hpp"
#include "timers/manager.hpp"

namespace ondrel {

// The most timers /timers lists: the lowest rule identifiers.
inline constexpr std::size_t MAX_LISTED_TIMERS = 100'000;

// Built first and dropped last by main. With a metrics address it listens there at once, so
// /healthz and /readyz answer through the whole start-up; without one it counts nothing and
// serves nothing, and only the notifications to systemd remain.
class Operations {
 public:
  // Fails when the address cannot be listened on.
  static Result<std::unique_ptr<Operations>> start(const std::string& metrics_address,
                                                   std::shared_ptr<Clock> clock);

  // Stops the listener first, so no probe reads a part being taken down.
  ~Operations();

  // None without a metrics address: the subsystems then count nothing.
  const std::shared_ptr<SensorMetrics>& metrics() const noexcept { return metrics_; }
  const std::shared_ptr<ServiceStatus>& status() const noexcept { return status_; }
  // The port listened on, if any.
  std::optional<std::uint16_t> port() const;

  // The parts whose figures are read at each scrape, in the listing and in the status line,
  // as soon as main has made them.
  void watch(std::shared_ptr<ApiClient> api_client);
  void watch(std::shared_ptr<TimerManager> timer_manager);

  // Runs on the main loop until its task is stopped: beats the pulse every second, tells a
  // watching systemd that the service lives, and keeps its status line up to date.
  asio::awaitable<Result<void>> keep_pulse();

  // The interrupt came: systemd is told the service stops.
  void stopping();

 private:
  struct Watched;
  Operations(std::shared_ptr<Clock> clock, std::shared_ptr<SensorMetrics> metrics);
  Result<void> listen(const std::string& address);
  // Sends READY=1 the first time the service consumes, and STATUS= whenever its line changed.
  void tell_systemd();

  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<SensorMetrics> metrics_;
  const std::shared_ptr<ServiceStatus> status_;
  const std::shared_ptr<MainLoopPulse> pulse_;
  const std::shared_ptr<Watched> watched_;
  // Held here: the exposer holds what it collects only weakly.
  std::shared_ptr<observe::ScrapeGauges> gauges_;
  std::shared_ptr<prometheus::Collectable> process_;
  std::unique_ptr<observe::Exposer> exposer_;
  std::mutex told_mutex_;
  bool told_ready_ = false;
  std::string told_status_;
};

}  // namespace ondrel
