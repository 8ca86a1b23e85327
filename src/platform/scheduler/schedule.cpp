/*
 * Works out due seconds by arithmetic on a schedule, keeping no state and reading no clock. The
 * public functions pick the schedule's alternative and pass it to the helper for that kind. After
 * a firing the same helpers are asked for the next time from now, not from the old due second,
 * which is how passed-over times are skipped.
 */
#include "platform/scheduler/schedule.hpp"

namespace ondrel {
namespace {

// Every sum and product of a u64 period and an i64 second fits in 128 bits.
using Wide = __int128;

// Only the upper end needs a check: callers pass a second no earlier than some i64 one, so the
// cast loses nothing.
std::optional<std::int64_t> reachable(Wide second) {
  if (second > LAST_DUE_SECOND) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(second);
}

std::optional<std::int64_t> next_repeating(const Repeating& repeating, std::int64_t after) {
  const Wide period = repeating.period_seconds;
  if (period == 0) {
    return std::nullopt;
  }
  const Wide first = Wide(repeating.origin_second) + period;
  // With origin 100 and period 60, first is 160: after 159 gives 160, and after 160 gives 160 + (0
  // / 60 + 1) * 60 = 220.
  if (after < first) {
    return reachable(first);
  }
  // Keeps the phase of the origin: the first multiple of the period past `after`.
  return reachable(first + ((Wide(after) - first) / period + 1) * period);
}

std::optional<std::int64_t> next_on_grid(const GridTimes& grid, std::int64_t after) {
  const Wide period = grid.period_seconds;
  if (period == 0) {
    return std::nullopt;
  }
  // Floored, so that a phase past `after` (or a second before the epoch) lands on the grid too.
  Wide into_period = (Wide(after) - grid.phase_second) % period;
  // The remainder takes the dividend's sign: with phase 5, period 60 and after 0 it is -5, raised
  // to 55, so the answer is 0 - 55 + 60 = 5.
  if (into_period < 0) {
    into_period += period;
  }
  return reachable(Wide(after) - into_period + period);
}

std::optional<std::int64_t> next_cron(const CronTimes& cron, std::int64_t after) {
  if (!cron.next_after || !*cron.next_after) {
    return std::nullopt;
  }
  const std::optional<std::int64_t> next = (*cron.next_after)(after);
  if (!next || *next <= after) {
    return std::nullopt;
  }
  return reachable(*next);
}

AfterFiring after_repeating(const Repeating& repeating, std::int64_t due, std::int64_t now) {
  AfterFiring after{.next_due = next_repeating(repeating, now)};
  if (now > due && repeating.period_seconds > 0) {
    // Due 100, period 60, now 250: 150 / 60 = 2 missed, those at 160 and 220.
    after.missed = static_cast<std::uint64_t>((Wide(now) - due) / repeating.period_seconds);
  }
  return after;
}

AfterFiring after_on_grid(const GridTimes& grid, std::int64_t due, std::int64_t now) {
  AfterFiring after{.next_due = next_on_grid(grid, now)};
  if (now > due && grid.period_seconds > 0) {
    after.missed = static_cast<std::uint64_t>((Wide(now) - due) / grid.period_seconds);
  }
  return after;
}

AfterFiring after_cron(const CronTimes& cron, std::int64_t due, std::int64_t now) {
  AfterFiring after{.next_due = next_cron(cron, now)};
  std::int64_t second = due;
  // Calendar times have no fixed step to divide by, so they are walked one by one; next_cron only
  // moves forward.
  while (true) {
    const std::optional<std::int64_t> next = next_cron(cron, second);
    if (!next || *next > now) {
      break;
    }
    // Tested after another missed time is found, so exactly 1000 misses leave the flag false.
    if (after.missed == MAX_COUNTED_CRON_MISSES) {
      after.missed_at_least = true;
      break;
    }
    ++after.missed;
    second = *next;
  }
  return after;
}

}  // namespace

std::optional<std::int64_t> first_due(const Schedule& schedule, std::int64_t added_second) {
  // Handled apart because next_due would drop a one-shot second that has already passed.
  if (const auto* one_shot = std::get_if<OneShot>(&schedule)) {
    return reachable(one_shot->due_second);
  }
  return next_due(schedule, added_second);
}

std::optional<std::int64_t> next_due(const Schedule& schedule, std::int64_t after_second) {
  if (const auto* repeating = std::get_if<Repeating>(&schedule)) {
    return next_repeating(*repeating, after_second);
  }
  if (const auto* cron = std::get_if<CronTimes>(&schedule)) {
    return next_cron(*cron, after_second);
  }
  if (const auto* grid = std::get_if<GridTimes>(&schedule)) {
    return next_on_grid(*grid, after_second);
  }
  const auto& one_shot = std::get<OneShot>(schedule);
  if (one_shot.due_second <= after_second) {
    return std::nullopt;
  }
  return reachable(one_shot.due_second);
}

AfterFiring after_firing(const Schedule& schedule, std::int64_t due_second,
                         std::int64_t now_second) {
  if (const auto* repeating = std::get_if<Repeating>(&schedule)) {
    return after_repeating(*repeating, due_second, now_second);
  }
  if (const auto* cron = std::get_if<CronTimes>(&schedule)) {
    return after_cron(*cron, due_second, now_second);
  }
  if (const auto* grid = std::get_if<GridTimes>(&schedule)) {
    return after_on_grid(*grid, due_second, now_second);
  }
  return AfterFiring{};
}

}  // namespace ondrel
