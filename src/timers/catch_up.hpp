#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include <memory>

#include "platform/scheduler/job.hpp"
#include "platform/scheduler/schedule.hpp"

// Catching up, when this instance takes a shard over or starts alone, on the firings that
// came due shortly before and that this process did not send: only the last due time of each
// cron and one-shot timer, and only when it lies within the window. The firing carries the
// key of that due time, so a platform that honours the key records it once even when the
// instance that held the shard before had sent it. Interval timers have no due time of their
// own to be owed: their rhythm starts when they start.
namespace ondrel {

// The latest due second of a rule's timers that this process let through to create its event,
// whether by its scheduler or by a catch-up. Both claim the second before they fire, so a
// catch-up racing the scheduler for the same second sends it once.
class FiredMark {
 public:
  // Whether `due_second` is later than every second claimed so far; it is the latest then.
  bool claim(std::int64_t due_second) noexcept;
  std::optional<std::int64_t> last() const noexcept;

 private:
  static constexpr std::int64_t NONE = std::numeric_limits<std::int64_t>::min();
  std::atomic<std::int64_t> last_ = NONE;
};

// What a catch-up needs of a cron or one-shot timer: the seconds it fired, its schedule, and
// its firing as a catch-up makes it (called as the scheduler calls a job, with the due second
// owed in the handle).
struct CatchUpPart {
  std::shared_ptr<FiredMark> mark;
  Schedule schedule;
  JobCallback fire;
};

// The due second a catch-up at `now_second` fires for a timer with this schedule, given the
// last second this process fired of it: the last due time in [now - window, now], unless it
// was fired already. None for a repeating timer, and for a window of zero (catch-up off).
std::optional<std::int64_t> catch_up_second(const Schedule& schedule,
                                            std::optional<std::int64_t> last_fired,
                                            std::int64_t now_second, std::chrono::seconds window);

// Whether a one-shot timer due at `due_second`, which has passed, is still owed its firing at
// `now_second`: it lies within the window.
bool within_catch_up(std::int64_t due_second, std::int64_t now_second,
                     std::chrono::seconds window) noexcept;

}  // namespace ondrel
