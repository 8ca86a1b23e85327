#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "platform/runtime/time.hpp"

// When jobs are due, in whole seconds of Unix time, decided apart from any clock or I/O so
// that schedules over years are checked without waiting.
namespace ondrel {

// The last second a job can be due: the last one an Instant holds (9999-12-31T23:59:59Z).
// A due time past it is never reached, so the job simply does not fire again.
inline constexpr std::int64_t LAST_DUE_SECOND = Instant::MAX_UNIX_SECONDS;

// The first due second strictly after the given one, or none when none follows. A cron
// expression supplies this; the scheduler needs nothing else of it.
using NextAfter = std::function<std::optional<std::int64_t>(std::int64_t unix_seconds)>;

// Due at origin + k * period for k = 1, 2, ...; the origin is the second the job was added
// (the scheduler sets it then), so the first firing comes one period after adding.
struct Repeating {
  std::uint64_t period_seconds = 0;
  std::int64_t origin_second = 0;
};

// Due at phase + k * period for every whole k, in seconds on the clock: the seconds are fixed
// before the job is added, so jobs anywhere that share period and phase fire at the same
// seconds. The first due time is the first such second strictly after adding.
struct GridTimes {
  std::uint64_t period_seconds = 0;
  std::int64_t phase_second = 0;
};

// Due once, at `due_second`; a second past LAST_DUE_SECOND means never.
struct OneShot {
  std::int64_t due_second = 0;
};

// Due at the seconds a calendar rule names, such as a cron expression. The rule is held through
// a pointer, as a std::function of its own (32 bytes) would size the variant below, which every
// job keeps, for cron jobs alone; a copy of the schedule (a catch-up keeps one) shares the rule.
// Never null in a job's schedule.
struct CronTimes {
  std::shared_ptr<const NextAfter> next_after;
};

using Schedule = std::variant<Repeating, OneShot, CronTimes, GridTimes>;

// The first due second of a job added at `added_second`. A one-shot job is due at its second
// even when that has passed already (it then fires at once).
std::optional<std::int64_t> first_due(const Schedule& schedule, std::int64_t added_second);

// The first due second strictly after `after_second`. A rule that answers a second not after
// the one it was given counts as having no further due time, so a faulty rule cannot make a
// job fire twice for one second.
std::optional<std::int64_t> next_due(const Schedule& schedule, std::int64_t after_second);

// Missed due times of cron jobs are counted up to this many; past it the count is a bound.
inline constexpr std::uint64_t MAX_COUNTED_CRON_MISSES = 1000;

// What follows when a job that was due at `due_second` fires once at `now_second`.
struct AfterFiring {
  // Strictly after now_second: due times passed over are skipped, not made up for.
  std::optional<std::int64_t> next_due;
  // Due times in (due_second, now_second] that this one firing stands for.
  std::uint64_t missed = 0;
  // The count stopped at MAX_COUNTED_CRON_MISSES; more were missed.
  bool missed_at_least = false;
};

AfterFiring after_firing(const Schedule& schedule, std::int64_t due_second,
                         std::int64_t now_second);

}  // namespace ondrel
