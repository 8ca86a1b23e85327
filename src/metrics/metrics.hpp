#pragma once

// What the service reports of itself (metrics/): the figures its subsystems count, by the
// names operators scrape (metrics), and its state as the readiness probe and systemd see it
// (status). It stands on platform/ only, so every subsystem above may report to it.

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/observe/histogram.hpp"
#include "platform/runtime/time.hpp"

// The service's Prometheus figures. Every child a subsystem counts is made here once, so a
// firing or an attempt only bumps an atomic: no lock, no allocation, no label lookup. A
// subsystem given no metrics (nullptr) counts nothing: that is the service without
// ONDREL_METRICS_ADDR.
namespace ondrel {

enum class TimerKind { interval, cron, datetime };
inline constexpr std::array<std::string_view, 3> TIMER_KIND_NAMES = {"interval", "cron",
                                                                     "datetime"};

// The outcome of one attempt to create an event: created; the platform's refusal (4xx) or
// failure (5xx); a 2xx answer without a readable event; no answer at all (refused connection,
// time-out); or called off by a stop.
enum class AttemptResult { created, rejected, server_error, bad_answer, no_answer, cancelled };
inline constexpr std::array<std::string_view, 6> ATTEMPT_RESULT_NAMES = {
    "created", "rejected", "server_error", "bad_answer", "no_answer", "cancelled"};

// The lifecycle message's event type, in the order of RuleLifecycleEvent's alternatives;
// "unknown" when the body could not be read that far.
enum class LifecycleType { created, enabled, disabled, deleted, unknown };
inline constexpr std::array<std::string_view, 5> LIFECYCLE_TYPE_NAMES = {
    "RuleCreated", "RuleEnabled", "RuleDisabled", "RuleDeleted", "unknown"};

// handled: acted on; ignored: a trigger type this service does not run; invalid: not JSON or
// not a lifecycle message; failed: acting on it failed (a timer refused); oversized: over the
// size bound, acknowledged unread.
enum class LifecycleOutcome { handled, ignored, invalid, failed, oversized };
inline constexpr std::array<std::string_view, 5> LIFECYCLE_OUTCOME_NAMES = {
    "handled", "ignored", "invalid", "failed", "oversized"};

class SensorMetrics;

// One kind's firing outcomes, ondrel_firings_total{kind,outcome}, and the metrics they belong
// to, where a firing's start is timed.
struct FiringCounters {
  prometheus::Counter* created = nullptr;
  prometheus::Counter* failed = nullptr;
  prometheus::Counter* skipped = nullptr;
  // Came due on a standby of a group, which creates nothing.
  prometheus::Counter* standby = nullptr;
  const SensorMetrics* metrics = nullptr;
};

class SensorMetrics {
 public:
  SensorMetrics();

  // What the listener collects at each scrape: the registry and the histograms.
  std::vector<std::shared_ptr<prometheus::Collectable>> collectables() const;

  const FiringCounters& firings(TimerKind kind) const noexcept {
    return firings_[static_cast<std::size_t>(kind)];
  }
  // The firing's work begins `now`, for the due second it stands for.
  void firing_started(std::int64_t due_second, Instant now) const noexcept;

  void event_attempt(AttemptResult result, std::chrono::nanoseconds took) noexcept;
  void lifecycle_message(LifecycleType type, LifecycleOutcome outcome) noexcept;

  void token_expires_at(std::int64_t unix_seconds) noexcept;
  void token_refresh_failed() noexcept;
  // Whether the platform refuses the API token (see TokenStanding).
  void token_refused(bool refused) noexcept;

  void broker_connected(bool connected) noexcept;
  void broker_reconnected() noexcept;
  void resynchronised(Instant at) noexcept;
  // ondrel_active{shard}: whether this instance creates its shard's events; rarely changes.
  void shard_active(const std::string& shard, bool active);

 private:
  std::shared_ptr<prometheus::Registry> registry_ = std::make_shared<prometheus::Registry>();
  std::shared_ptr<observe::HistogramMetric> lateness_;
  std::shared_ptr<observe::HistogramMetric> request_seconds_;
  std::array<FiringCounters, TIMER_KIND_NAMES.size()> firings_;
  std::array<prometheus::Counter*, ATTEMPT_RESULT_NAMES.size()> attempts_{};
  std::array<std::array<prometheus::Counter*, LIFECYCLE_OUTCOME_NAMES.size()>,
             LIFECYCLE_TYPE_NAMES.size()>
      lifecycle_{};
  prometheus::Gauge* token_expiry_ = nullptr;
  prometheus::Counter* token_refresh_failures_ = nullptr;
  prometheus::Gauge* token_refused_ = nullptr;
  prometheus::Gauge* broker_connected_ = nullptr;
  prometheus::Counter* broker_reconnects_ = nullptr;
  prometheus::Gauge* last_resync_ = nullptr;
  prometheus::Family<prometheus::Gauge>* active_ = nullptr;
};

// Counts when there is a counter to count on, so call sites stay one line.
inline void count(prometheus::Counter* counter) noexcept {
  if (counter != nullptr) {
    counter->Increment();
  }
}

}  // namespace ondrel
