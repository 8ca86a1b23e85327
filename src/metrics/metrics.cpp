/*
 * Creates the Prometheus counters, gauges and histograms up front in the constructor, then updates
 * them through stored pointers. Labelled counters sit in arrays indexed by enum value, so a
 * reporting call turns its enum into an index and passes the pointer found there to count(), which
 * skips a null one. Counters and gauges belong to one registry, while the two histograms stand
 * beside it and are handed out separately for scraping. The shard gauge is the exception: its
 * labelled child is made on the first report, because the label arrives with the call.
 */
#include "metrics/metrics.hpp"

#include <string>

namespace ondrel {
namespace {

// Both histograms span from a millisecond (a firing on time, a loopback answer) to the 30 s
// time budget of an event creation.
const std::vector<double> kSpanBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                         0.25,  0.5,    1,     2.5,  5,     10,   30};

// Good enough for a timestamp gauge, where the last nanoseconds do not matter. Subtracting two
// such doubles would magnify the rounding, so firing_started works from the whole seconds instead.
double seconds_of(Instant instant) {
  return static_cast<double>(instant.unix_seconds()) + instant.subsec_nanos() / 1e9;
}

// Add({}) makes the one child without labels. The registry owns it, so the pointer stays usable as
// long as the registry lives and must not be deleted.
prometheus::Gauge* single_gauge(prometheus::Registry& registry, const char* name,
                                const char* help) {
  return &prometheus::BuildGauge().Name(name).Help(help).Register(registry).Add({});
}

prometheus::Counter* single_counter(prometheus::Registry& registry, const char* name,
                                    const char* help) {
  return &prometheus::BuildCounter().Name(name).Help(help).Register(registry).Add({});
}

}  // namespace

// registry_ has its own initialiser in the class, so it exists before this body registers the
// first family in it.
SensorMetrics::SensorMetrics()
    : lateness_(std::make_shared<observe::HistogramMetric>(
          "ondrel_firing_lateness_seconds",
          "Time from a firing's due second to the start of its work.", kSpanBounds)),
      request_seconds_(std::make_shared<observe::HistogramMetric>(
          "ondrel_event_request_seconds",
          "Time of one event creation attempt, its wait for a turn included.", kSpanBounds)) {
  auto& firings = prometheus::BuildCounter()
                      .Name("ondrel_firings_total")
                      .Help("Timer firings by kind and outcome.")
                      .Register(*registry_);
  // The index is the enum's value, so TIMER_KIND_NAMES must keep the order of TimerKind: index 1
  // is cron and gets the label "cron". Making the 3 x 4 children here also lets each combination
  // be scraped as 0 before its first firing.
  for (std::size_t kind = 0; kind < TIMER_KIND_NAMES.size(); ++kind) {
    const std::string name(TIMER_KIND_NAMES[kind]);
    // Each entry points back at this object, so a copy of SensorMetrics would hand out counters
    // whose `metrics` still names the original.
    firings_[kind] = {.created = &firings.Add({{"kind", name}, {"outcome", "created"}}),
                      .failed = &firings.Add({{"kind", name}, {"outcome", "failed"}}),
                      .skipped = &firings.Add({{"kind", name}, {"outcome", "skipped"}}),
                      .standby = &firings.Add({{"kind", name}, {"outcome", "standby"}}),
                      .metrics = this};
  }
  auto& attempts = prometheus::BuildCounter()
                       .Name("ondrel_event_attempts_total")
                       .Help("Event creation attempts by result.")
                       .Register(*registry_);
  for (std::size_t result = 0; result < ATTEMPT_RESULT_NAMES.size(); ++result) {
    attempts_[result] = &attempts.Add({{"result", std::string(ATTEMPT_RESULT_NAMES[result])}});
  }
  auto& lifecycle = prometheus::BuildCounter()
                        .Name("ondrel_lifecycle_messages_total")
                        .Help("Rule lifecycle messages by event type and outcome.")
                        .Register(*registry_);
  // Only the pairs that can happen: a message is unknown exactly when it was not read.
  const auto add_lifecycle = [&](LifecycleType type, LifecycleOutcome outcome) {
    const auto t = static_cast<std::size_t>(type);
    const auto o = static_cast<std::size_t>(outcome);
    // A cell left out here stays null from the array's `{}` initialiser, and count() passes over
    // it.
    lifecycle_[t][o] = &lifecycle.Add({{"event_type", std::string(LIFECYCLE_TYPE_NAMES[t])},
                                       {"outcome", std::string(LIFECYCLE_OUTCOME_NAMES[o])}});
  };
  // Four types with three outcomes give 12 children; the two unknown pairs below make 14 of the
  // table's 25 cells.
  for (const LifecycleType type : {LifecycleType::created, LifecycleType::enabled,
                                   LifecycleType::disabled, LifecycleType::deleted}) {
    for (const LifecycleOutcome outcome :
         {LifecycleOutcome::handled, LifecycleOutcome::ignored, LifecycleOutcome::failed}) {
      add_lifecycle(type, outcome);
    }
  }
  add_lifecycle(LifecycleType::unknown, LifecycleOutcome::invalid);
  add_lifecycle(LifecycleType::unknown, LifecycleOutcome::oversized);
  token_expiry_ = single_gauge(*registry_, "ondrel_token_expiry_timestamp_seconds",
                               "When the API token in use expires, in Unix seconds.");
  token_refresh_failures_ = single_counter(*registry_, "ondrel_token_refresh_failures_total",
                                           "Token refreshes the platform did not grant.");
  broker_connected_ = single_gauge(*registry_, "ondrel_broker_connected",
                                   "1 while the service has a connection to the broker.");
  broker_reconnects_ = single_counter(*registry_, "ondrel_broker_reconnects_total",
                                      "Connections to the broker made again after a loss.");
  // Keeps the family instead of a child, since the shard's label is known only when shard_active
  // is called.
  active_ = &prometheus::BuildGauge()
                 .Name("ondrel_active")
                 .Help("1 while this instance creates the events of its shard; in a group only.")
                 .Register(*registry_);
  last_resync_ = single_gauge(*registry_, "ondrel_last_resync_timestamp_seconds",
                              "When the timers were last brought in line with the listing.");
  // No pointer is kept, because nothing changes this value after start-up.
  prometheus::BuildGauge()
      .Name("ondrel_build_info")
      .Help("Always 1; its label names the version of the running build.")
      .Register(*registry_)
      .Add({{"version", ONDREL_VERSION}})
      .Set(1);
}

// The histograms are not registered in registry_, so leaving them out here would drop them from
// the scrape.
std::vector<std::shared_ptr<prometheus::Collectable>> SensorMetrics::collectables() const {
  return {registry_, lateness_, request_seconds_};
}

// Due at 100 and started at 100.25, a firing is 0 + 0.25 = 0.25 s late. A clock reading just
// before the due second, such as 99.999, gives -1 + 0.999 = -0.001 and is recorded as 0, so that
// no negative value lowers the histogram's sum.
void SensorMetrics::firing_started(std::int64_t due_second, Instant now) const noexcept {
  // Whole seconds first: as a double, today's Unix time keeps only about 0.1 us.
  const double late = static_cast<double>(now.unix_seconds() - due_second) +
                      static_cast<double>(now.subsec_nanos()) / 1e9;
  lateness_->observe(late < 0 ? 0 : late);
}

// The counter takes each result, cancelled ones too, but the histogram leaves those out, so its
// count equals the sum of the other five results.
void SensorMetrics::event_attempt(AttemptResult result, std::chrono::nanoseconds took) noexcept {
  count(attempts_[static_cast<std::size_t>(result)]);
  // How long an attempt took before a stop called it off says nothing of the platform.
  if (result == AttemptResult::cancelled) {
    return;
  }
  request_seconds_->observe(std::chrono::duration<double>(took).count());
}

// A pair without a child, such as unknown with handled, is silently not counted. A new pair
// therefore needs its own add_lifecycle call in the constructor.
void SensorMetrics::lifecycle_message(LifecycleType type, LifecycleOutcome outcome) noexcept {
  count(lifecycle_[static_cast<std::size_t>(type)][static_cast<std::size_t>(outcome)]);
}

void SensorMetrics::token_expires_at(std::int64_t unix_seconds) noexcept {
  token_expiry_->Set(static_cast<double>(unix_seconds));
}

void SensorMetrics::token_refresh_failed() noexcept {
  count(token_refresh_failures_);
}

void SensorMetrics::broker_connected(bool connected) noexcept {
  broker_connected_->Set(connected ? 1 : 0);
}

// Add returns the existing child when the labels are the same, so repeated calls for one shard set
// one series. The label lookup may allocate, which is why this method is not noexcept like its
// neighbours.
void SensorMetrics::shard_active(const std::string& shard, bool active) {
  active_->Add({{"shard", shard}}).Set(active ? 1 : 0);
}

void SensorMetrics::broker_reconnected() noexcept {
  count(broker_reconnects_);
}

void SensorMetrics::resynchronised(Instant at) noexcept {
  last_resync_->Set(seconds_of(at));
}

}  // namespace ondrel
