#include <unordered_map>
#include <unordered_set>

#include "lifecycle/listener.hpp"
#include "platform/log.hpp"
#include "timers/config.hpp"

namespace ondrel {
namespace {

// A start refused because the service is stopping is no fault of the rule's.
bool stopped(TimerManager& timers, const std::function<bool()>& stopping) {
  return stopping() || timers.shutting_down();
}

asio::awaitable<bool> start_listed(TimerManager& timers, Rule& rule,
                                   const std::function<bool()>& stopping) {
  Result<void> started = co_await start_timer_for_rule(timers, rule.id, std::string(SYNC_TRIGGER),
                                                       std::move(rule.trigger_params));
  if (!started && !stopped(timers, stopping)) {
    log::error("Failed to start timer for rule {}: {}", rule.id, started.error().message());
  }
  co_return started.has_value();
}

}  // namespace

asio::awaitable<void> start_listed_timers(TimerManager& timers, std::vector<Rule> rules,
                                          const std::function<bool()>& stopping) {
  for (Rule& rule : rules) {
    if (stopped(timers, stopping)) {
      co_return;
    }
    if (rule.enabled) {
      co_await start_listed(timers, rule, stopping);
    }
  }
}

asio::awaitable<ReconcileSummary> reconcile_with_listing(TimerManager& timers,
                                                         std::vector<Rule> rules,
                                                         const std::function<bool()>& stopping) {
  // What the listing asks for, and the rules it names but whose parameters cannot be read:
  // those keep whatever they run, as a lifecycle message with such parameters would.
  std::unordered_map<std::int64_t, TimerConfig> desired;
  std::unordered_map<std::int64_t, Rule*> listed;
  std::unordered_set<std::int64_t> unreadable;
  for (Rule& rule : rules) {
    if (!rule.enabled) {
      desired.erase(rule.id);
      unreadable.erase(rule.id);
      listed.erase(rule.id);
      continue;
    }
    Result<TimerConfig> config = TimerConfig::from_trigger(SYNC_TRIGGER, rule.trigger_params);
    listed[rule.id] = &rule;
    if (config) {
      desired.insert_or_assign(rule.id, std::move(*config));
      unreadable.erase(rule.id);
    } else {
      desired.erase(rule.id);
      unreadable.insert(rule.id);
    }
  }
  std::unordered_map<std::int64_t, TimerConfig> running = timers.snapshot();
  for (const std::int64_t id : unreadable) {
    if (auto entry = running.find(id); entry != running.end()) {
      desired.insert_or_assign(id, entry->second);
    }
  }
  const ReconcilePlan plan = plan_reconcile(running, desired);
  ReconcileSummary summary{.unchanged = plan.unchanged};
  for (const std::int64_t id : plan.stop) {
    if (stopped(timers, stopping)) {
      co_return summary;
    }
    co_await timers.stop_timer(id);
    ++summary.stopped;
  }
  for (const RuleTimer& timer : plan.start) {
    if (stopped(timers, stopping)) {
      co_return summary;
    }
    summary.started += co_await start_listed(timers, *listed.at(timer.rule_id), stopping);
  }
  for (const RuleTimerChange& change : plan.restart) {
    if (stopped(timers, stopping)) {
      co_return summary;
    }
    summary.restarted += co_await start_listed(timers, *listed.at(change.rule_id), stopping);
  }
  // Listed with parameters that cannot be read and running nothing: tried, so the log says why.
  for (const std::int64_t id : unreadable) {
    if (!running.contains(id) && !stopped(timers, stopping)) {
      co_await start_listed(timers, *listed.at(id), stopping);
    }
  }
  co_return summary;
}

}  // namespace ondrel
