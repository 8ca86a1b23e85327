// The timer manager's catch-up (see timers/catch_up.hpp): what it keeps of each timer is made
// in make_job; here it is read.
#include <fmt/format.h>

#include <utility>
#include <vector>

#include "platform/log.hpp"
#include "platform/runtime/time.hpp"
#include "timers/manager.hpp"

namespace ondrel {

// Sends late the firings that came due within a set window but have not gone out. Arming raises a
// flag; the end of a listing reads it and runs catch_up, which copies the registry under its lock,
// works out what each timer owes and hands that firing to the scheduler. A window of zero switches
// all of this off: nothing arms, no marks are made and catch_up returns 0.
void TimerManager::set_catch_up_window(std::chrono::seconds window) {
  catch_up_seconds_.store(window.count());
}

std::chrono::seconds TimerManager::catch_up_window() const noexcept {
  return std::chrono::seconds(catch_up_seconds_.load());
}

void TimerManager::arm_catch_up() {
  if (catch_up_window().count() > 0) {
    catch_up_armed_.store(true);
  }
}

void TimerManager::listing_ended(bool complete) {
  if (!catch_up_armed_.load()) {
    return;
  }
  if (complete) {
    catch_up_armed_.store(false);
  }
  catch_up();
}

// Looks for the old timer in the registry, so it has to run before that timer is removed;
// afterwards the restart would get a fresh mark and lose what was already sent. Interval timers
// get no mark, whatever the window.
std::shared_ptr<FiredMark> TimerManager::mark_for_start(std::int64_t rule_id,
                                                        const TimerConfig& config) const {
  if (catch_up_window().count() == 0 || std::holds_alternative<Interval>(config)) {
    return nullptr;
  }
  {
    std::lock_guard lock(registry_mutex_);
    if (const auto entry = timers_.find(rule_id); entry != timers_.end()) {
      if (const CatchUpPart* part = entry->second->catch_up();
          part && entry->second->config() == config) {
        return part->mark;
      }
    }
  }
  return std::make_shared<FiredMark>();
}

std::size_t TimerManager::catch_up() {
  const std::chrono::seconds window = catch_up_window();
  if (window.count() == 0) {
    return 0;
  }
  struct Timer {
    std::int64_t rule_id;
    // Holds the part while it is read.
    Entry state;
    const CatchUpPart* part;
  };
  std::vector<Timer> timers;
  {
    // The lock covers only the copying, so starts and stops need not wait while gates and
    // scheduler are called below.
    std::lock_guard lock(registry_mutex_);
    timers.reserve(timers_.size());
    for (const auto& [rule_id, entry] : timers_) {
      if (const CatchUpPart* part = entry->catch_up()) {
        timers.push_back(Timer{.rule_id = rule_id, .state = entry, .part = part});
      }
    }
  }
  // Read once, so every timer in this pass is measured against the same second.
  const std::int64_t now = clock_->now().unix_seconds();
  std::size_t fired = 0;
  for (const Timer& timer : timers) {
    const std::optional<std::int64_t> due =
        catch_up_second(timer.part->schedule, timer.part->mark->last(), now, window);
    if (!due) {
      continue;
    }
    SchedulerHandle handle = scheduler_->handle();
    handle.set_due_second(*due);
    // Empty when the gate holds it back: standing by, the rule's previous firing still waiting,
    // or the scheduler having claimed the second meanwhile.
    asio::awaitable<void> work = timer.part->fire(timer.state->job(), handle);
    if (!work.valid()) {
      continue;
    }
    const std::string due_text = format_rfc3339(*Instant::from_unix(*due));
    // A refusal ends the whole pass: later timers are not tried, and the count holds only firings
    // already handed over.
    if (Result<void> run = scheduler_->run_beside(
            fmt::format("catch-up of rule {} due at {}", timer.rule_id, due_text), std::move(work));
        !run) {
      break;  // shut down meanwhile
    }
    log::debug("Catching up rule {}: its firing due at {}", timer.rule_id, due_text);
    ++fired;
  }
  log::info("Caught up {} firings due within the last {} s that this instance had not sent", fired,
            window.count());
  return fired;
}

}  // namespace ondrel
