/*
 * Turns a rule's trigger parameters into a TimerConfig and hands it to the timer manager,
 * returning an error at the first step that fails. Parse and start errors are wrapped with the
 * original as their cause, and log_start_failure_reason takes that one layer off again.
 */
#include "lifecycle/timer_start.hpp"

#include <fmt/format.h>

#include "platform/json/write.hpp"
#include "platform/log.hpp"
#include "timers/config.hpp"

namespace ondrel {

asio::awaitable<Result<void>> start_timer_for_rule(TimerManager& timers, std::int64_t rule_id,
                                                   std::string trigger_ref,
                                                   std::optional<json::Value> trigger_params) {
  if (!trigger_params) {
    co_return fail("Timer trigger requires trigger_params but none provided");
  }
  // Guarded so the parameters are not serialized when Info is off; a failed write changes only the
  // log text, not the start.
  if (log::enabled(log::Level::Info)) {
    const Result<std::string> params = json::write_compact(*trigger_params);
    log::info("Parsing timer config for rule {}: trigger_ref='{}', params={}", rule_id, trigger_ref,
              params ? *params : std::string("<invalid json>"));
  }
  Result<TimerConfig> config = TimerConfig::from_trigger(trigger_ref, *trigger_params);
  if (!config) {
    co_return fail("Failed to parse trigger_params as TimerConfig", std::move(config.error()));
  }
  // Has to come before start_timer, which is handed the config by move.
  if (log::enabled(log::Level::Info)) {
    log::info("Starting timer for rule {} with config: {}", rule_id, to_string(*config));
  }
  if (Result<void> started = co_await timers.start_timer(rule_id, std::move(*config)); !started) {
    co_return fail("Failed to start timer", std::move(started.error()));
  }
  log::info("Timer started successfully for rule {}", rule_id);
  co_return Result<void>();
}

void log_start_failure_reason(std::int64_t rule_id, const Error& failure) {
  // The outermost message is the start's own ("Failed to start timer"), which the line before
  // this one has given already.
  const Error* reason = failure.cause() != nullptr ? failure.cause() : &failure;
  // Absent trigger_params fail without a cause, so that message itself is logged.
  log::error("Rule {}: {}", rule_id, reason->chain());
}

}  // namespace ondrel
