/*
 * Turns one message body into timer starts and stops. process_delivery parses the body, reads the
 * event from it, filters by trigger type and then by shard, and hands what remains to
 * handle_event, which acts on the TimerManager. Errors end here as a log line and a counted
 * outcome, so the caller learns only which rule was acted on.
 */
#include "lifecycle/delivery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <variant>

#include "lifecycle/timer_start.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace ondrel {
namespace {

// Counted by the alternative's index, so the two orders must agree.
template <LifecycleType type, typename Alternative>
constexpr bool same_place =
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(type), RuleLifecycleEvent>,
                   Alternative>;
// Reordering these alternatives or enumerators stops the build here; otherwise process_delivery's
// cast of index() would count events under the wrong type.
static_assert(same_place<LifecycleType::created, RuleCreated> &&
              same_place<LifecycleType::enabled, RuleEnabled> &&
              same_place<LifecycleType::disabled, RuleDisabled> &&
              same_place<LifecycleType::deleted, RuleDeleted>);

bool is_handled_trigger(std::string_view trigger_type, std::span<const std::string> trigger_types) {
  return trigger_type == PASSED_TRIGGER ||
         std::ranges::find(trigger_types, trigger_type) != trigger_types.end();
}

// The strings and parameters are taken by value, so this coroutine's frame owns them while the
// start is awaited.
asio::awaitable<Result<void>> start_from(TimerManager& timers, std::int64_t rule_id,
                                         std::string trigger_type,
                                         std::optional<json::Value> params) {
  co_return co_await start_timer_for_rule(timers, rule_id, std::move(trigger_type),
                                          std::move(params));
}

}  // namespace

// The event is taken by value: the pointers below point into this frame's own copy, which stays
// alive across the awaits and may be moved from.
asio::awaitable<Result<void>> handle_event(TimerManager& timers, RuleLifecycleEvent event) {
  if (auto* created = std::get_if<RuleCreated>(&event)) {
    log::info("Handling RuleCreated: rule_id={}, ref={}, trigger={}, enabled={}", created->rule_id,
              created->rule_ref, created->trigger_type, created->enabled);
    // Nothing needs remembering for a rule created disabled, since RuleEnabled carries its own
    // trigger type and parameters.
    if (!created->enabled) {
      log::info("Rule {} is disabled, not starting timer", created->rule_id);
      co_return Result<void>();
    }
    co_return co_await start_from(timers, created->rule_id, std::move(created->trigger_type),
                                  std::move(created->trigger_params));
  }
  if (auto* enabled = std::get_if<RuleEnabled>(&event)) {
    log::info("Handling RuleEnabled: rule_id={}, ref={}", enabled->rule_id, enabled->rule_ref);
    co_return co_await start_from(timers, enabled->rule_id, std::move(enabled->trigger_type),
                                  std::move(enabled->trigger_params));
  }
  if (auto* disabled = std::get_if<RuleDisabled>(&event)) {
    log::info("Handling RuleDisabled: rule_id={}, ref={}", disabled->rule_id, disabled->rule_ref);
    co_await timers.stop_timer(disabled->rule_id);
    co_return Result<void>();
  }
  // Only RuleDeleted is left at this point. A further alternative would need its own branch above,
  // because std::get throws on a mismatch.
  const auto& deleted = std::get<RuleDeleted>(event);
  log::info("Handling RuleDeleted: rule_id={}, ref={}", deleted.rule_id, deleted.rule_ref);
  co_await timers.stop_timer(deleted.rule_id);
  co_return Result<void>();
}

// The body, trigger types and shard are only referred to, so the caller must keep them alive until
// the await completes.
asio::awaitable<std::optional<std::int64_t>> process_delivery(
    TimerManager& timers, std::string_view body, std::span<const std::string> trigger_types,
    SensorMetrics* metrics, const Shard& shard) {
  const auto counted = [metrics](LifecycleType type, LifecycleOutcome outcome) {
    if (metrics != nullptr) {
      metrics->lifecycle_message(type, outcome);
    }
  };
  // The level is checked first so that the body is converted only when the line will be written.
  if (log::enabled(log::Level::Debug)) {
    log::debug("Received message: {}", utf8::lossy(body));
  }
  Result<json::Value> value = json::parse_value(body);
  if (!value) {
    log::error("Failed to parse message as JSON: {}", value.error().message());
    // No event has been read yet, so the type can only be counted as unknown.
    counted(LifecycleType::unknown, LifecycleOutcome::invalid);
    co_return std::nullopt;
  }
  Result<RuleLifecycleEvent> event = read_lifecycle_event(*value);
  if (!event) {
    log::warn("Failed to parse message as RuleLifecycleEvent: {}", event.error().message());
    counted(LifecycleType::unknown, LifecycleOutcome::invalid);
    co_return std::nullopt;
  }
  // The alternatives of RuleLifecycleEvent are in the order of LifecycleType.
  const auto type = static_cast<LifecycleType>(event->index());
  if (const std::string& trigger = trigger_type(*event);
      !is_handled_trigger(trigger, trigger_types)) {
    log::debug("Ignoring event for trigger type '{}'", trigger);
    counted(type, LifecycleOutcome::ignored);
    co_return std::nullopt;
  }
  // Copied out before the event is moved into handle_event, as the failure log and the return
  // value still need it.
  const std::int64_t id = rule_id(*event);
  if (!shard.runs(id)) {
    log::debug("Ignoring event for rule {} of shard {}/{}", id, Shard::of(id, shard.count),
               shard.count);
    counted(type, LifecycleOutcome::ignored);
    co_return std::nullopt;
  }
  if (Result<void> handled = co_await handle_event(timers, std::move(*event)); !handled) {
    log::error("Failed to handle event: {}", handled.error().message());
    log_start_failure_reason(id, handled.error());
    counted(type, LifecycleOutcome::failed);
  } else {
    counted(type, LifecycleOutcome::handled);
  }
  // Returned after a failure too: the listener passes it to its SyncMachine, so that a listing
  // under way leaves alone a rule this message has decided for.
  co_return id;
}

}  // namespace ondrel
