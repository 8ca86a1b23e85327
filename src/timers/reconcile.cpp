/*
 * Compares two maps by rule id, one pass over each, and touches no timer itself. With 1:A, 2:B,
 * 3:C running and 2:B, 3:D, 4:E listed, it starts 4, restarts 3, stops 1 and counts one unchanged.
 */
#include "timers/reconcile.hpp"

#include <algorithm>

namespace ondrel {

ReconcilePlan plan_reconcile(const std::unordered_map<std::int64_t, TimerConfig>& running,
                             const std::unordered_map<std::int64_t, TimerConfig>& listed) {
  ReconcilePlan plan;
  for (const auto& [rule_id, desired] : listed) {
    const auto current = running.find(rule_id);
    if (current == running.end()) {
      plan.start.push_back(RuleTimer{.rule_id = rule_id, .config = desired});
    } else if (current->second == desired) {
      ++plan.unchanged;
    } else {
      plan.restart.push_back(
          RuleTimerChange{.rule_id = rule_id, .running = current->second, .desired = desired});
    }
  }
  for (const auto& entry : running) {
    if (!listed.contains(entry.first)) {
      plan.stop.push_back(entry.first);
    }
  }
  // Hash maps iterate in no fixed order, hence the sorting.
  std::ranges::sort(plan.start, {}, &RuleTimer::rule_id);
  std::ranges::sort(plan.restart, {}, &RuleTimerChange::rule_id);
  std::ranges::sort(plan.stop);
  return plan;
}

}  // namespace ondrel
