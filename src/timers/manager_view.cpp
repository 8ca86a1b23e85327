/*
 * Reads the registry for display without changing it. Both methods take the registry lock, but the
 * listing releases it before sorting and before asking the scheduler, so a timer may have been
 * stopped by the time its due time is looked up.
 */
#include <algorithm>

#include "timers/manager.hpp"

// What an operator is shown of the running timers; kept apart from the registry's changes.
namespace ondrel {

std::vector<TimerManager::RunningTimer> TimerManager::running_timers(std::size_t limit) const {
  struct Copied {
    std::int64_t rule_id;
    TimerConfig config;
    JobId job;
  };
  std::vector<Copied> copied;
  {
    std::lock_guard lock(registry_mutex_);
    std::vector<std::int64_t> ids;
    ids.reserve(timers_.size());
    for (const auto& [rule_id, entry] : timers_) {
      ids.push_back(rule_id);
    }
    if (ids.size() > limit) {
      // Partitions rather than sorts, so only the timers to be shown have their configuration
      // copied under the lock: with ids 9, 2, 7, 4 and a limit of 2, the front holds 2 and 4 in
      // either order.
      std::nth_element(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(limit), ids.end());
      ids.resize(limit);
    }
    copied.reserve(ids.size());
    for (const std::int64_t rule_id : ids) {
      const Entry& entry = timers_.at(rule_id);
      copied.push_back({.rule_id = rule_id, .config = entry->config(), .job = entry->job()});
    }
  }
  std::ranges::sort(copied, {}, &Copied::rule_id);
  std::vector<RunningTimer> running;
  running.reserve(copied.size());
  for (Copied& timer : copied) {
    Result<std::optional<Instant>> due = scheduler_->next_due(timer.job);
    running.push_back({.rule_id = timer.rule_id,
                       .config = std::move(timer.config),
                       .next_due = due ? *due : std::nullopt});
  }
  return running;
}

std::array<std::size_t, TIMER_KIND_NAMES.size()> TimerManager::count_by_kind() const {
  std::array<std::size_t, TIMER_KIND_NAMES.size()> counts{};
  std::lock_guard lock(registry_mutex_);
  for (const auto& [rule_id, entry] : timers_) {
    // The kind's numeric value is the index, so it must stay below the number of kind names.
    ++counts[static_cast<std::size_t>(entry->kind())];
  }
  return counts;
}

}  // namespace ondrel
