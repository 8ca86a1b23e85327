#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "timers/config.hpp"

// The resynchronisation of the running timers with the rules the platform lists: a pure plan
// of what to start, restart and stop, for the caller to carry out with start_timer and
// stop_timer and to report with a ReconcileSummary.
namespace ondrel {

// A rule's timer as the platform lists it.
struct RuleTimer {
  std::int64_t rule_id = 0;
  TimerConfig config;
  friend bool operator==(const RuleTimer&, const RuleTimer&) = default;
};

// A running timer whose rule is now listed with another configuration.
struct RuleTimerChange {
  std::int64_t rule_id = 0;
  TimerConfig running;
  TimerConfig desired;
  friend bool operator==(const RuleTimerChange&, const RuleTimerChange&) = default;
};

// Every list is in ascending rule id, so logs and tests see one order.
struct ReconcilePlan {
  // Listed, none running: start with the listed configuration.
  std::vector<RuleTimer> start;
  // Running with a configuration other than the listed one: start again with `desired`.
  std::vector<RuleTimerChange> restart;
  // Running but no longer listed: stop.
  std::vector<std::int64_t> stop;
  // Running with the listed configuration: left alone, so it keeps its phase and its count.
  std::size_t unchanged = 0;
  friend bool operator==(const ReconcilePlan&, const ReconcilePlan&) = default;
};

// What a caller did with a plan, for its summary line.
struct ReconcileSummary {
  std::size_t started = 0;
  std::size_t restarted = 0;
  std::size_t stopped = 0;
  std::size_t unchanged = 0;
  friend bool operator==(const ReconcileSummary&, const ReconcileSummary&) = default;
};

// `running` is what the timer manager runs (TimerManager::snapshot()); `listed` is what the
// platform lists: the enabled rules whose timer parameters could be read, each with the
// configuration it asks for (so a running rule whose parameters no longer read is stopped, as
// a start with them would leave it with none). Configurations compare exactly (TimerConfig's
// ==): an interval of 60 seconds against one of 1 minute, or a cron expression that differs
// only in spacing, is a change.
ReconcilePlan plan_reconcile(const std::unordered_map<std::int64_t, TimerConfig>& running,
                             const std::unordered_map<std::int64_t, TimerConfig>& listed);

}  // namespace ondrel
