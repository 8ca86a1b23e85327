#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "metrics/metrics.hpp"
#include "platform/error.hpp"
#include "rules/records.hpp"
#include "rules/shard.hpp"
#include "timers/manager.hpp"

// What one lifecycle message does to the timers: read, filtered by trigger type and shard,
// acted on, logged and counted.
namespace ondrel {

// Lifecycle messages of this trigger type pass the filter whatever types the service runs; the
// timer configuration then refuses it as no kind of timer.
inline constexpr std::string_view PASSED_TRIGGER = "core.timer";

// Acts on one lifecycle event that passed the trigger-type filter.
asio::awaitable<Result<void>> handle_event(TimerManager& timers, RuleLifecycleEvent event);

// Everything done with one delivery's body before it is acknowledged; never fails, since
// every outcome is logged (and counted, given metrics) and the delivery is acknowledged
// whatever it held. Events of a trigger type neither among `trigger_types` nor PASSED_TRIGGER
// are ignored, and so are those of rules outside `shard`. Gives the rule whose event was acted
// on, whether or not that succeeded; none when the body was ignored or could not be read.
asio::awaitable<std::optional<std::int64_t>> process_delivery(
    TimerManager& timers, std::string_view body, std::span<const std::string> trigger_types,
    SensorMetrics* metrics = nullptr, const Shard& shard = {});

}  // namespace ondrel
