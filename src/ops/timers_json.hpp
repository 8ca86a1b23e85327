#pragma once

#include <string>
#include <vector>

#include "platform/error.hpp"
#include "timers/manager.hpp"

namespace ondrel {

// [{"kind":"interval","next_due":"2026-01-02T03:04:05Z","parameters":{"interval":5,
// "unit":"seconds"},"rule_id":42}, ...]: the parameters as a rule gives them, the next due
// time in UTC or null when none is left. Fails only on text that JSON cannot carry.
Result<std::string> timers_json(const std::vector<TimerManager::RunningTimer>& timers);

}  // namespace ondrel
