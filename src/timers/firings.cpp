#include "timers/firings.hpp"

#include <fmt/format.h>

#include <utility>

#include "platform/json/text.hpp"
#include "platform/log.hpp"
#include "timers/config.hpp"

namespace ondrel {
namespace {

// Stands in for a timestamp, so "next_fire_at" is a string in every cron payload.
constexpr std::string_view kUnknownNextFire = "unknown";

CreateEventRequest event_request(std::string_view trigger_ref, std::int64_t rule_id,
                                 std::string payload) {
  return CreateEventRequest(std::string(trigger_ref), json::Text{std::move(payload)}, std::nullopt,
                            fmt::format("rule_{}", rule_id));
}

// A payload's text, written straight (a firing is sent at every due time), with its members in
// the order of their names, as a json::Value would keep them. Its largest, a cron firing's,
// takes some 250 bytes with a long expression.
std::string payload_text() {
  std::string text;
  text.reserve(256);
  return text;
}

std::int64_t whole_millis_since_epoch(Instant instant) {
  // Integer division drops the part below a millisecond: 12 s and 345,678,901 ns give 12000 + 345
  // = 12345.
  return instant.unix_seconds() * 1000 + instant.subsec_nanos() / 1'000'000;
}

// Each side is cut to whole milliseconds before subtracting, so a due time at .0009 s and a
// firing at .0011 s make 1 ms. The job is due at the first whole second at or after `fire_at`,
// so the delay is never negative; a clock set back under a firing could still make it so, and
// it then reports 0.
std::int64_t delay_ms(Instant fire_at, Instant now) {
  const std::int64_t delay = whole_millis_since_epoch(now) - whole_millis_since_epoch(fire_at);
  return delay < 0 ? 0 : delay;
}

std::string next_fire_text(std::string_view job_id, const NextDueQuery& next_due) {
  // Calling an empty std::function throws, so this test must come before the query is used.
  if (!next_due) {
    return std::string(kUnknownNextFire);
  }
  Result<std::optional<Instant>> due = next_due(job_id);
  if (!due) {
    log::warn("Failed to get next tick for cron job {}: {}", job_id, due.error().message());
    return std::string(kUnknownNextFire);
  }
  // The first dereference opens the Result, already known to hold a value, and the second the
  // optional inside it. Having no next time is an ordinary answer and logs nothing, unlike the
  // error above.
  return *due ? format_rfc3339(**due) : std::string(kUnknownNextFire);
}

// A creation called off is neither a success nor a failure of the platform's: the stop or the
// shutdown that called it off has said what happened.
bool called_off(const Result<std::int64_t>& event_id, std::int64_t rule_id) {
  // Success is tested first because error() may be read only when the result holds no value.
  if (event_id || !is_cancellation(event_id.error())) {
    return false;
  }
  log::debug("Event creation for rule {} called off", rule_id);
  return true;
}

}  // namespace

IntervalFiring::IntervalFiring(std::shared_ptr<const TimerContext> context, std::int64_t rule_id,
                               std::uint64_t interval_seconds, TimeUnit unit)
    : context_(std::move(context)),
      rule_id_(rule_id),
      interval_seconds_(interval_seconds),
      unit_(unit) {}

asio::awaitable<void> IntervalFiring::fire(std::string_view, NextDueQuery, FiringTurn turn) {
  // fetch_add returns the old value, so the first firing reports 1. Relaxed order is enough: the
  // counter only has to hand out distinct numbers and publishes no other data.
  return run(execution_count_.fetch_add(1, std::memory_order_relaxed) + 1, std::move(turn));
}

asio::awaitable<void> IntervalFiring::run(std::uint64_t count, FiringTurn turn) {
  std::string payload = payload_text();
  json::ObjectWriter(payload)
      .number("execution_count", count)
      .string("fired_at", format_rfc3339(context_->clock->now()))
      .number("interval_seconds", interval_seconds_)
      .string("sensor_ref", FIRING_SENSOR_REF)
      .string("type", "interval")
      .close();
  CreateEventRequest request = event_request(INTERVAL_TRIGGER, rule_id_, std::move(payload));
  const Result<std::int64_t> event_id =
      co_await turn.create_event(*context_->client, std::move(request));
  if (event_id) {
    log::info("Interval timer fired for rule {} (count: {}), created event {}", rule_id_, count,
              *event_id);
  } else if (!called_off(event_id, rule_id_)) {
    log::error("Failed to create event for rule {} interval timer: {}", rule_id_,
               event_id.error().message());
  }
}

CronFiring::CronFiring(std::shared_ptr<const TimerContext> context, std::int64_t rule_id,
                       std::string expression, std::string timezone)
    : context_(std::move(context)),
      rule_id_(rule_id),
      expression_(std::move(expression)),
      timezone_(std::move(timezone)) {}

asio::awaitable<void> CronFiring::fire(std::string_view job_id, NextDueQuery next_due,
                                       FiringTurn turn,
                                       std::optional<std::int64_t> scheduled_second) {
  // The identifier is copied: the caller's text need not outlive this call.
  return run(execution_count_.fetch_add(1, std::memory_order_relaxed) + 1, std::string(job_id),
             std::move(next_due), std::move(turn), scheduled_second);
}

asio::awaitable<void> CronFiring::run(std::uint64_t count, std::string job_id,
                                      NextDueQuery next_due, FiringTurn turn,
                                      std::optional<std::int64_t> scheduled_second) {
  const std::string now = format_rfc3339(context_->clock->now());
  const std::optional<Instant> scheduled =
      scheduled_second ? Instant::from_unix(*scheduled_second) : std::nullopt;
  std::string payload = payload_text();
  json::ObjectWriter(payload)
      .number("execution_count", count)
      .string("expression", expression_)
      .string("fired_at", now)
      .string("next_fire_at", next_fire_text(job_id, next_due))
      .string("scheduled_at", scheduled ? format_rfc3339(*scheduled) : now)
      .string("sensor_ref", FIRING_SENSOR_REF)
      .string("timezone", timezone_)
      .string("type", "cron")
      .close();
  CreateEventRequest request = event_request(CRON_TRIGGER, rule_id_, std::move(payload));
  const Result<std::int64_t> event_id =
      co_await turn.create_event(*context_->client, std::move(request));
  if (event_id) {
    log::info("Cron timer fired for rule {} (count: {}), created event {}", rule_id_, count,
              *event_id);
  } else if (!called_off(event_id, rule_id_)) {
    log::error("Failed to create event for rule {} cron timer: {}", rule_id_,
               event_id.error().message());
  }
}

OneShotFiring::OneShotFiring(std::shared_ptr<const TimerContext> context, std::int64_t rule_id,
                             Instant fire_at)
    : context_(std::move(context)),
      rule_id_(rule_id),
      fire_at_(fire_at),
      fire_at_text_(format_rfc3339(fire_at)) {}

asio::awaitable<void> OneShotFiring::fire(std::string_view, NextDueQuery, FiringTurn turn) {
  return run(std::move(turn));
}

asio::awaitable<void> OneShotFiring::run(FiringTurn turn) {
  const Instant now = context_->clock->now();
  std::string payload = payload_text();
  json::ObjectWriter(payload)
      .number("delay_ms", delay_ms(fire_at_, now))
      .string("fire_at", fire_at_text_)
      .string("fired_at", format_rfc3339(now))
      .string("sensor_ref", FIRING_SENSOR_REF)
      .string("timezone", "UTC")
      .string("type", "one_shot")
      .close();
  CreateEventRequest request = event_request(DATETIME_TRIGGER, rule_id_, std::move(payload));
  const Result<std::int64_t> event_id =
      co_await turn.create_event(*context_->client, std::move(request));
  if (called_off(event_id, rule_id_)) {
    co_return;
  }
  if (event_id) {
    log::info("DateTime timer fired for rule {}, created event {}", rule_id_, *event_id);
  } else {
    log::error("Failed to create event for rule {} datetime timer: {}", rule_id_,
               event_id.error().message());
  }
  log::info("One-shot timer completed for rule {}", rule_id_);
}

}  // namespace ondrel
