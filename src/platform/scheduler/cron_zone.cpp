#include <algorithm>
#include <cstdint>
#include <optional>

#include "platform/runtime/time.hpp"
#include "platform/scheduler/cron.hpp"

// Due times in a time zone other than UTC. The field-by-field search runs on the zone's wall
// clock, and each due wall-clock time is mapped to the instant it stands for: itself less the
// offset; in a skipped gap, the first instant after the gap; in a repeated stretch, its first
// occurrence, and for hours that repeat its second occurrence as well.
//
// First occurrences keep the order of the wall clock, so the first due wall time after the
// start gives the answer, save for two cases around a step back:
// - the start lies in the second occurrence of the repeated stretch: the wall times up to the
//   stretch's end had their first occurrence before the start, and come after it only in their
//   second one, if at all;
// - hours that repeat fire in the second occurrence too, which comes before any wall time
//   after the stretch and may come before a first occurrence found later.
namespace ondrel {
namespace {

// Offsets differ by less than a day, so a step back that far from the start cannot matter.
constexpr std::int64_t NEAR_SECONDS = 86'400;

// The stretch of wall-clock time shown twice at a step back, [wall_begin, wall_end), and the
// offset of its second occurrence.
struct Repeat {
  std::int64_t wall_begin = 0;
  std::int64_t wall_end = 0;
  std::int64_t later_offset = 0;
};

// The stretch repeated where `earlier` ends and `later` begins, if the clocks went back there.
std::optional<Repeat> repeat_between(const TimeZone::Period& earlier,
                                     const TimeZone::Period& later) {
  if (earlier.offset_seconds <= later.offset_seconds) {
    return std::nullopt;
  }
  return Repeat{.wall_begin = later.begin + later.offset_seconds,
                .wall_end = later.begin + earlier.offset_seconds,
                .later_offset = later.offset_seconds};
}

void keep_earliest(std::optional<std::int64_t>& best, std::int64_t candidate) {
  if (!best || candidate < *best) {
    best = candidate;
  }
}

}  // namespace

std::optional<std::int64_t> CronSchedule::next_zoned_after(
    std::int64_t unix_seconds) const noexcept {
  if (unix_seconds >= Instant::MAX_UNIX_SECONDS) {
    return std::nullopt;
  }
  const std::int64_t after = std::max(unix_seconds, Instant::MIN_UNIX_SECONDS - 1);
  const bool hours_repeat = fields_.hour_wildcard_or_step;
  const TimeZone::Period here = zone_.period_at(after);
  const std::int64_t wall = after + here.offset_seconds;
  std::optional<std::int64_t> best;
  // Where the search for first occurrences begins, on the wall clock.
  std::int64_t from = wall;

  if (after - here.begin < NEAR_SECONDS) {
    const std::optional<Repeat> behind = repeat_between(zone_.period_at(here.begin - 1), here);
    if (behind && wall < behind->wall_end) {  // in the second occurrence
      if (hours_repeat) {
        const std::optional<std::int64_t> due = next_wall_after(wall);
        if (due && *due < behind->wall_end) {
          keep_earliest(best, *due - behind->later_offset);
        }
      }
      from = behind->wall_end - 1;
    }
  }
  if (hours_repeat && here.end - after <= NEAR_SECONDS) {
    const std::optional<Repeat> ahead = repeat_between(here, zone_.period_at(here.end));
    if (ahead && wall >= ahead->wall_begin) {  // in the first occurrence
      const std::optional<std::int64_t> due = next_wall_after(ahead->wall_begin - 1);
      if (due && *due < ahead->wall_end) {
        keep_earliest(best, *due - ahead->later_offset);
      }
    }
  }
  // Only where transitions crowd each other can a first occurrence found here lie before the
  // start; the search then goes on, each pass a later wall time.
  for (std::optional<std::int64_t> due = next_wall_after(from); due; due = next_wall_after(*due)) {
    const TimeZone::WallTime mapped = zone_.resolve(*due);
    if (mapped.first > after) {
      keep_earliest(best, mapped.first);
      break;
    }
    if (hours_repeat && mapped.kind == TimeZone::WallTime::Kind::Repeated &&
        mapped.second > after) {
      keep_earliest(best, mapped.second);
    }
  }
  if (best && *best > Instant::MAX_UNIX_SECONDS) {
    return std::nullopt;
  }
  return best;
}

}  // namespace ondrel
