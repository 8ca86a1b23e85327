/*
 * Ties the service's status, metrics and main-loop pulse to the HTTP listener and to systemd.
 * start() builds the object and, given an address, opens the listener; main later hands in the API
 * client and timer manager through watch(), and until then the handlers work with null or zero.
 * Handlers capture shared pointers to the parts they read, not the Operations object. Status
 * changes and each turn of keep_pulse both end in tell_systemd, which sends only what is new.
 */
#include "ops/operations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "ops/probes.hpp"
#include "platform/log.hpp"
#include "platform/observe/notify.hpp"
#include "platform/observe/process_metrics.hpp"

namespace ondrel {
namespace {

// The longest gap between beats; a short watchdog time-out shrinks it.
constexpr std::chrono::milliseconds kPulsePeriod{1000};

using Sample = observe::ScrapeGauges::Sample;

}  // namespace

// Parts main makes after the listener starts; read from the listener's threads.
struct Operations::Watched {
  mutable std::mutex mutex;
  std::shared_ptr<ApiClient> api_client;
  std::shared_ptr<TimerManager> timer_manager;

  std::shared_ptr<ApiClient> api() const {
    std::lock_guard lock(mutex);
    return api_client;
  }
  std::shared_ptr<TimerManager> timers() const {
    std::lock_guard lock(mutex);
    return timer_manager;
  }
};

// A null metrics pointer is what turns counting off in the subsystems, so metrics and listener
// exist together or not at all. If listening fails, the half-built object is destroyed on return.
Result<std::unique_ptr<Operations>> Operations::start(const std::string& metrics_address,
                                                      std::shared_ptr<Clock> clock) {
  auto metrics = metrics_address.empty() ? nullptr : std::make_shared<SensorMetrics>();
  std::unique_ptr<Operations> operations(new Operations(std::move(clock), std::move(metrics)));
  if (!metrics_address.empty()) {
    if (Result<void> listening = operations->listen(metrics_address); !listening) {
      return std::unexpected(std::move(listening.error()));
    }
  }
  return operations;
}

// Members are initialised in the header's order, which matters here: status_ needs metrics_, and
// pulse_ needs clock_ for its starting time. The observer captures `this`, so the destructor has
// to clear it, as status_ is shared and may outlive this object.
Operations::Operations(std::shared_ptr<Clock> clock, std::shared_ptr<SensorMetrics> metrics)
    : clock_(std::move(clock)),
      metrics_(std::move(metrics)),
      status_(std::make_shared<ServiceStatus>(metrics_)),
      pulse_(std::make_shared<MainLoopPulse>(clock_->steady_now())),
      watched_(std::make_shared<Watched>()) {
  status_->on_change([this] { tell_systemd(); });
}

Operations::~Operations() {
  exposer_.reset();
  status_->on_change(nullptr);
}

std::optional<std::uint16_t> Operations::port() const {
  return exposer_ ? std::optional<std::uint16_t>(exposer_->port()) : std::nullopt;
}

Result<void> Operations::listen(const std::string& address) {
  gauges_ = std::make_shared<observe::ScrapeGauges>();
  // Before the timer manager exists, the zero-filled array still yields one sample per kind, so
  // the series are there from the first scrape.
  gauges_->add("ondrel_timers", "Running timers by kind.", prometheus::MetricType::Gauge,
               [watched = watched_] {
                 const std::shared_ptr<TimerManager> timers = watched->timers();
                 const auto counts = timers ? timers->count_by_kind()
                                            : std::array<std::size_t, TIMER_KIND_NAMES.size()>{};
                 std::vector<Sample> samples;
                 for (std::size_t kind = 0; kind < counts.size(); ++kind) {
                   samples.push_back({.labels = {{"kind", std::string(TIMER_KIND_NAMES[kind])}},
                                      .value = static_cast<double>(counts[kind])});
                 }
                 return samples;
               });
  // The member pointer selects which figure of http::Load to report, so one lambda serves both
  // gauges; without an API client yet the value is 0.
  const auto load_gauge = [watched = watched_](unsigned http::Load::*figure) {
    return [watched, figure] {
      const std::shared_ptr<ApiClient> api = watched->api();
      const double value = api ? api->request_load().*figure : 0;
      return std::vector<Sample>{{.labels = {}, .value = value}};
    };
  };
  gauges_->add("ondrel_requests_in_flight", "Requests to the platform API on the wire.",
               prometheus::MetricType::Gauge, load_gauge(&http::Load::in_flight));
  gauges_->add("ondrel_requests_waiting",
               "Requests to the platform API waiting for their turn to be sent.",
               prometheus::MetricType::Gauge, load_gauge(&http::Load::waiting));
  observe::Routes routes{
      {"/healthz",
       [pulse = pulse_, clock = clock_] { return health_reply(*pulse, clock->steady_now()); }},
      {"/readyz",
       [status = status_, watched = watched_] {
         // The local `api` keeps the client alive while readiness_reply uses the pointer to its
         // token standing.
         const std::shared_ptr<ApiClient> api = watched->api();
         return readiness_reply(*status, api ? &api->token_standing() : nullptr);
       }},
      {"/timers", [watched = watched_] { return timers_reply(watched->timers().get()); }},
  };
  // On failure exposer_ stays null. On success the listener already answers while the collectables
  // are being added below.
  Result<std::unique_ptr<observe::Exposer>> exposer =
      observe::Exposer::start(address, std::move(routes));
  if (!exposer) {
    return fail("Failed to serve metrics (ONDREL_METRICS_ADDR)", std::move(exposer.error()));
  }
  exposer_ = std::move(*exposer);
  for (const auto& collectable : metrics_->collectables()) {
    exposer_->add(collectable);
  }
  exposer_->add(gauges_);
  process_ = std::make_shared<observe::ProcessMetrics>();
  exposer_->add(process_);
  // Cuts at the last colon, so "[::1]:9100" gives "[::1]". The port is asked of the exposer, since
  // an address with port 0 leaves the choice to the system.
  const std::string host = address.substr(0, address.rfind(':'));
  log::info(
      "Serving metrics on http://{}:{}/metrics, probes on /healthz and /readyz, timers on "
      "/timers",
      host, exposer_->port());
  return Result<void>();
}

void Operations::watch(std::shared_ptr<ApiClient> api_client) {
  std::lock_guard lock(watched_->mutex);
  watched_->api_client = std::move(api_client);
}

void Operations::watch(std::shared_ptr<TimerManager> timer_manager) {
  std::lock_guard lock(watched_->mutex);
  watched_->timer_manager = std::move(timer_manager);
}

// Beats before the first sleep, then once per period. A 30 s watchdog leaves the period at 1 s,
// since half of it is 15 s; a 1 s watchdog shortens it to 500 ms. Running on the main loop is the
// point: if the loop hangs, both the beats and the watchdog messages stop.
asio::awaitable<Result<void>> Operations::keep_pulse() {
  const std::optional<std::chrono::microseconds> watchdog = observe::systemd::watchdog_timeout();
  std::chrono::nanoseconds period = kPulsePeriod;
  if (watchdog) {
    // systemd's own advice: notify at least twice within its time-out.
    period = std::min<std::chrono::nanoseconds>(period, *watchdog / 2);
  }
  while (true) {
    pulse_->beat(clock_->steady_now());
    if (watchdog) {
      observe::systemd::notify("WATCHDOG=1");
    }
    // Timers come and go without a status change, so the count in the line is refreshed here.
    tell_systemd();
    if (co_await clock_->sleep_for(period) == Wake::cancelled) {
      co_return Result<void>();
    }
  }
}

// told_mutex_ must be released before status_->stopping(), whose observer runs tell_systemd on
// this thread and takes the same mutex.
void Operations::stopping() {
  {
    std::lock_guard lock(told_mutex_);
    observe::systemd::notify("STOPPING=1");
  }
  status_->stopping();
}

// Called from the main loop and from whichever thread reports a status change. The first time the
// service consumes, one message can carry both parts, such as "READY=1\nSTATUS=consuming; 12
// timers"; later calls with an unchanged line send nothing.
void Operations::tell_systemd() {
  const ServiceStatus::Readiness readiness = status_->readiness();
  const bool consuming = status_->state() == ServiceState::consuming;
  const std::shared_ptr<TimerManager> timers = watched_->timers();
  const std::string line =
      fmt::format("{}; {} timers", readiness.reason, timers ? timers->timer_count() : 0);
  std::lock_guard lock(told_mutex_);
  std::string message;
  // Depends on the state, not on readiness.ready, and told_ready_ is never reset, so a reconnect
  // does not send READY=1 again.
  if (consuming && !told_ready_) {
    told_ready_ = true;
    message = "READY=1\n";
  }
  if (line != told_status_) {
    told_status_ = line;
    message += "STATUS=" + line;
  }
  // Under the lock, so the manager reads the lines in the order they were meant.
  if (!message.empty()) {
    observe::systemd::notify(message);
  }
}

}  // namespace ondrel
