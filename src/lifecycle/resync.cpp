#include "lifecycle/resync.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "lifecycle/timer_start.hpp"
#include "platform/log.hpp"
#include "timers/config.hpp"

namespace ondrel {
namespace {

// A start refused because the service is stopping is no fault of the rule's.
bool stopped(TimerManager& timers, const std::function<bool()>& stopping) {
  return stopping() || timers.shutting_down();
}

asio::awaitable<bool> start_listed(TimerManager& timers, std::string_view trigger_type, Rule& rule,
                                   const std::function<bool()>& stopping) {
  Result<void> started = co_await start_timer_for_rule(timers, rule.id, std::string(trigger_type),
                                                       std::move(rule.trigger_params));
  if (!started && !stopped(timers, stopping)) {
    log::error("Failed to start timer for rule {}: {}", rule.id, started.error().message());
    log_start_failure_reason(rule.id, started.error());
  }
  co_return started.has_value();
}

// An enabled rule of a listing, with the trigger type it was listed under.
struct ListedRule {
  std::string_view trigger_type;
  Rule* rule = nullptr;
};

}  // namespace

void keep_shard(std::vector<Rule>& rules, const Shard& shard) {
  if (shard.count > 1) {
    std::erase_if(rules, [&shard](const Rule& rule) { return !shard.runs(rule.id); });
  }
}

asio::awaitable<ReconcileSummary> reconcile_with_listings(
    TimerManager& timers, std::vector<Listing> listings, std::span<const std::string> unlisted,
    const std::function<bool()>& stopping, const std::function<bool(std::int64_t)>& leave_alone) {
  const auto decided = [&leave_alone](std::int64_t id) { return leave_alone && leave_alone(id); };
  // What the listings ask for, and the rules they name but whose parameters cannot be read:
  // those keep whatever they run, as a lifecycle message with such parameters would.
  std::unordered_map<std::int64_t, TimerConfig> desired;
  std::unordered_map<std::int64_t, ListedRule> listed;
  std::unordered_set<std::int64_t> unreadable;
  std::unordered_set<std::int64_t> named;
  for (Listing& listing : listings) {
    for (Rule& rule : listing.rules) {
      if (decided(rule.id)) {
        continue;
      }
      named.insert(rule.id);
      if (!rule.enabled) {
        desired.erase(rule.id);
        unreadable.erase(rule.id);
        listed.erase(rule.id);
        continue;
      }
      Result<TimerConfig> config =
          TimerConfig::from_trigger(listing.trigger_type, rule.trigger_params);
      listed[rule.id] = ListedRule{.trigger_type = listing.trigger_type, .rule = &rule};
      if (config) {
        desired.insert_or_assign(rule.id, std::move(*config));
        unreadable.erase(rule.id);
      } else {
        desired.erase(rule.id);
        unreadable.insert(rule.id);
      }
    }
  }
  std::unordered_map<std::int64_t, TimerConfig> running = timers.snapshot();
  std::erase_if(running, [&decided](const auto& entry) { return decided(entry.first); });
  for (const std::int64_t id : unreadable) {
    if (auto entry = running.find(id); entry != running.end()) {
      desired.insert_or_assign(id, entry->second);
    }
  }
  // A type whose listing failed says nothing of its rules: they run on as they are, unless
  // a listing that came names them.
  for (const auto& [id, config] : running) {
    if (!named.contains(id) && std::ranges::find(unlisted, trigger_of(config)) != unlisted.end()) {
      desired.insert_or_assign(id, config);
    }
  }
  const ReconcilePlan plan = plan_reconcile(running, desired);
  ReconcileSummary summary{.unchanged = plan.unchanged};
  for (const std::int64_t id : plan.stop) {
    if (stopped(timers, stopping)) {
      co_return summary;
    }
    if (decided(id)) {
      continue;
    }
    co_await timers.stop_timer(id);
    ++summary.stopped;
  }
  // A rule decided for meanwhile counts as neither started nor restarted.
  const auto start = [&](std::int64_t id) -> asio::awaitable<bool> {
    if (decided(id)) {
      co_return false;
    }
    const ListedRule& entry = listed.at(id);
    co_return co_await start_listed(timers, entry.trigger_type, *entry.rule, stopping);
  };
  for (const RuleTimer& timer : plan.start) {
    if (stopped(timers, stopping)) {
      co_return summary;
    }
    summary.started += co_await start(timer.rule_id);
  }
  for (const RuleTimerChange& change : plan.restart) {
    if (stopped(timers, stopping)) {
      co_return summary;
    }
    summary.restarted += co_await start(change.rule_id);
  }
  // Listed with parameters that cannot be read and running nothing: tried, so the log says why.
  for (const std::int64_t id : unreadable) {
    if (!running.contains(id) && !stopped(timers, stopping)) {
      co_await start(id);
    }
  }
  co_return summary;
}

}  // namespace ondrel
