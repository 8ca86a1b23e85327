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

// Logs, beside the line that says a start failed, one at the same level that names the rule and
// says why: the whole chain under the start's own wrapping, such as "Rule 42: minute field
// \"60\": 60 is out of range 0-59".
void log_start_failure_reason(std::int64_t rule_id, const Error& failure);

}  // namespace ondrel
