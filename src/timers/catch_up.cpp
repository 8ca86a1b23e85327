/*
 * Works out which missed firing is still owed, from the schedule, the window and the last second
 * fired; catch_up_second() records nothing, so claim() on the timer's mark still has to succeed
 * before the firing is made.
 */
#include "timers/catch_up.hpp"

#include <type_traits>

#include "platform/scheduler/last_due.hpp"

namespace ondrel {

bool FiredMark::claim(std::int64_t due_second) noexcept {
  std::int64_t last = last_.load();
  while (last < due_second) {
    // A failed exchange reloads `last`, so the loop tests again against what another thread
    // stored: of two claims of 160 over 100, one wins and the other finds 160 and returns false.
    if (last_.compare_exchange_weak(last, due_second)) {
      return true;
    }
  }
  return false;
}

std::optional<std::int64_t> FiredMark::last() const noexcept {
  const std::int64_t last = last_.load();
  return last == NONE ? std::nullopt : std::optional<std::int64_t>(last);
}

bool within_catch_up(std::int64_t due_second, std::int64_t now_second,
                     std::chrono::seconds window) noexcept {
  // Both ends count: at 1000 with a window of 60, 940 to 1000 are owed and 939 is not.
  return window.count() > 0 && due_second <= now_second &&
         due_second >= now_second - window.count();
}

std::optional<std::int64_t> catch_up_second(const Schedule& schedule,
                                            std::optional<std::int64_t> last_fired,
                                            std::int64_t now_second, std::chrono::seconds window) {
  if (window.count() <= 0) {
    return std::nullopt;
  }
  const std::optional<std::int64_t> due = std::visit(
      [&](const auto& rule) -> std::optional<std::int64_t> {
        using Rule = std::decay_t<decltype(rule)>;
        if constexpr (std::is_same_v<Rule, OneShot>) {
          if (within_catch_up(rule.due_second, now_second, window)) {
            return rule.due_second;
          }
          return std::nullopt;
        } else if constexpr (std::is_same_v<Rule, CronTimes>) {
          if (!rule.next_after) {
            return std::nullopt;
          }
          return last_due_between(*rule.next_after, now_second - window.count(), now_second);
        } else {
          return std::nullopt;
        }
      },
      schedule);
  if (!due || (last_fired && *last_fired >= *due)) {
    return std::nullopt;
  }
  return due;
}

}  // namespace ondrel
