/*
 * Turns a list of running timers into compact JSON text, one object per timer in the order given,
 * with parameters shaped by the timer's kind.
 */
#include "ops/timers_json.hpp"

#include <variant>

#include "metrics/metrics.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/time.hpp"

namespace ondrel {
namespace {

json::Value parameters_of(const TimerConfig& config) {
  if (const auto* interval = std::get_if<Interval>(&config)) {
    return {{"interval", interval->interval}, {"unit", json_name(interval->unit)}};
  }
  if (const auto* cron = std::get_if<Cron>(&config)) {
    return {{"expression", cron->expression}, {"timezone", cron->timezone}};
  }
  // The last alternative is taken unchecked: std::get throws if a further kind is added to
  // TimerConfig without a branch above.
  return {{"fire_at", format_rfc3339_z(std::get<DateTime>(config).fire_at)}};
}

}  // namespace

Result<std::string> timers_json(const std::vector<TimerManager::RunningTimer>& timers) {
  json::Value list = json::Value::array();
  for (const TimerManager::RunningTimer& timer : timers) {
    // The variant's index picks the name, so TIMER_KIND_NAMES must keep the order of TimerConfig's
    // alternatives.
    list.push_back({
        {"kind", TIMER_KIND_NAMES[timer.config.index()]},
        {"next_due",
         timer.next_due ? json::Value(format_rfc3339_z(*timer.next_due)) : json::Value(nullptr)},
        {"parameters", parameters_of(timer.config)},
        {"rule_id", timer.rule_id},
    });
  }
  return json::write_compact(list);
}

}  // namespace ondrel
