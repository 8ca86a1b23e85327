#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/json/read.hpp"
#include "timers/manager.hpp"

// The start of one rule's timer from the trigger parameters a listing or a lifecycle message
// gives, logged the same way wherever it comes from.
namespace ondrel {

// Derives the rule's timer configuration and asks the timer manager to start it.
asio::awaitable<Result<void>> start_timer_for_rule(TimerManager& timers, std::int64_t rule_id,
                                                   std::string trigger_ref,
                                                   std::optional<json::Value> trigger_params);

}  // namespace ondrel
