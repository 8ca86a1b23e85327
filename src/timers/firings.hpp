#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "platform/error.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/time.hpp"
#include "timers/config.hpp"
#include "timers/firing_turn.hpp"
#include "timers/timer_context.hpp"

// What a timer job does each time it becomes due: it describes the firing in a JSON payload,
// creates one event for the timer's trigger with the retrying creation on the firing's turn
// (see timers/firing_turn.hpp), and logs the outcome. Nothing flows back to the caller; a
// failed creation is only logged and the job goes on, and one called off (by a stop of the
// timer or a shutdown) is no failure: a debug line says so.
//
// Lifetime: fire() returns a lazy awaitable that uses the firing through `this`. Whoever runs
// it keeps the firing alive until the awaitable completes: a timer's state does it through the
// turn it passes, whose gate shares the state's ownership and which the awaitable keeps.
//
// Every kind offers the same fire() so one adapter turns any of them into a scheduler
// callback; only the cron firing looks at its arguments. Each reads the client and the clock
// of its context (timers/timer_context.hpp), which the timers of a manager share.
namespace ondrel {

// The "sensor_ref" member of every payload: a fixed text, not the configured sensor reference.
inline constexpr std::string_view FIRING_SENSOR_REF = "core.interval_timer_sensor";

// Asks the scheduler for the next due time of the job with the given identifier: an instant,
// none, or an error whose message the cron firing logs.
using NextDueQuery = std::function<Result<std::optional<Instant>>(std::string_view job_id)>;

class IntervalFiring {
 public:
  // `interval_seconds` is the interval of `unit`s, counted in seconds.
  IntervalFiring(std::shared_ptr<const TimerContext> context, std::int64_t rule_id,
                 std::uint64_t interval_seconds, TimeUnit unit = TimeUnit::Seconds);

  // Takes the next execution count at the call, before the awaitable runs, so overlapping
  // firings of one job each report their own number; a failed creation still used its number.
  asio::awaitable<void> fire(std::string_view job_id, NextDueQuery next_due, FiringTurn turn = {});
  const std::shared_ptr<const TimerContext>& context() const noexcept { return context_; }
  std::int64_t rule_id() const noexcept { return rule_id_; }
  // As the rule gave it: read back from the seconds, which the unit divides.
  Interval interval() const noexcept {
    return Interval{.interval = interval_seconds_ / seconds_per(unit_), .unit = unit_};
  }

 private:
  asio::awaitable<void> run(std::uint64_t count, FiringTurn turn);

  const std::shared_ptr<const TimerContext> context_;
  const std::int64_t rule_id_;
  const std::uint64_t interval_seconds_;
  std::atomic<std::uint64_t> execution_count_ = 0;
  const TimeUnit unit_;
};

class CronFiring {
 public:
  // `timezone` is the rule's zone as given, which the payload's "timezone" carries. Both texts
  // are a started rule's, which parse as an expression and a zone and so are plain ASCII; any
  // invalid UTF-8 would be sent as U+FFFD.
  CronFiring(std::shared_ptr<const TimerContext> context, std::int64_t rule_id,
             std::string expression, std::string timezone);

  // Counts as the interval firing does. The payload's "next_fire_at" is what `next_due` says
  // for `job_id`, or "unknown" when it has no time or fails (an empty query has no time). Its
  // "scheduled_at" is the time it fires, as "fired_at" is, unless it is a catch-up of a firing
  // due earlier: then it is that due second, and "fired_at" the time it is sent.
  asio::awaitable<void> fire(std::string_view job_id, NextDueQuery next_due, FiringTurn turn = {},
                             std::optional<std::int64_t> scheduled_second = std::nullopt);
  const std::shared_ptr<const TimerContext>& context() const noexcept { return context_; }
  std::int64_t rule_id() const noexcept { return rule_id_; }
  const std::string& expression() const noexcept { return expression_; }
  const std::string& timezone() const noexcept { return timezone_; }

 private:
  asio::awaitable<void> run(std::uint64_t count, std::string job_id, NextDueQuery next_due,
                            FiringTurn turn, std::optional<std::int64_t> scheduled_second);

  const std::shared_ptr<const TimerContext> context_;
  const std::int64_t rule_id_;
  const std::string expression_;
  const std::string timezone_;
  std::atomic<std::uint64_t> execution_count_ = 0;
};

class OneShotFiring {
 public:
  OneShotFiring(std::shared_ptr<const TimerContext> context, std::int64_t rule_id, Instant fire_at);

  // Reports how late it fired in whole milliseconds, 0 when it fired early. Its creation
  // called off, it does not log its completion either.
  asio::awaitable<void> fire(std::string_view job_id, NextDueQuery next_due, FiringTurn turn = {});
  const std::shared_ptr<const TimerContext>& context() const noexcept { return context_; }
  std::int64_t rule_id() const noexcept { return rule_id_; }
  Instant fire_at() const noexcept { return fire_at_; }

 private:
  asio::awaitable<void> run(FiringTurn turn);

  const std::shared_ptr<const TimerContext> context_;
  const std::int64_t rule_id_;
  const Instant fire_at_;
  // Written once here rather than at every firing.
  const std::string fire_at_text_;
};

}  // namespace ondrel
