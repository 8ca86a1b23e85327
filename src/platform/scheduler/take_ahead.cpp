/*
 * Decides when the loop sleeps, takes jobs and starts them, from two seconds it remembers: the one
 * planned for and the one whose jobs are already taken. Each turn calls plan_wait(), sleep() and
 * wait_ended() in that order, and a take_ahead move is followed by taken_ahead(), which makes the
 * next wait aim at the taken second.
 */
#include "platform/scheduler/take_ahead.hpp"

#include <algorithm>

namespace ondrel {
namespace {

// The instant `lead` before the start of `second`; the second itself where the system clock
// cannot go so far.
Instant ahead_of(std::int64_t second, std::chrono::nanoseconds lead) {
  const Instant due = *Instant::from_unix(second);
  const std::optional<std::chrono::system_clock::time_point> point = due.to_time_point();
  const auto before = std::chrono::duration_cast<std::chrono::system_clock::duration>(lead);
  // The lead is added to the minimum rather than subtracted from the point, since that subtraction
  // could overflow near the clock's lower end.
  if (!point || *point < std::chrono::system_clock::time_point::min() + before) {
    return due;
  }
  return Instant::from_time_point(*point - before);
}

// From `from` to `to` on the system clock; zero when `to` is not later.
std::chrono::nanoseconds span_between(Instant from, Instant to) {
  const auto seconds = to.unix_seconds() - from.unix_seconds();
  // May be negative: from 10.9 to 12.2 is 2 s less 0.7 s, so 1.3 s.
  const auto nanos = static_cast<std::int64_t>(to.subsec_nanos()) - from.subsec_nanos();
  return std::max(std::chrono::nanoseconds(seconds * 1'000'000'000 + nanos),
                  std::chrono::nanoseconds::zero());
}

}  // namespace

std::optional<std::int64_t> TakeAhead::plan_wait(std::optional<std::int64_t> earliest_due) {
  // Jobs taken for a second are its own: only work due sooner wakes the loop before it.
  planned_ = taken_ ? taken_ : earliest_due;
  return planned_;
}

TakeAhead::Sleep TakeAhead::sleep(Instant now) const {
  if (!planned_) {
    return Sleep{.kind = Sleep::Kind::until_woken, .until = {}, .span = {}};
  }
  // With 1000 planned and a lead of 20 ms, the wait ends at 999.98.
  if (!taken_) {
    return Sleep{.kind = Sleep::Kind::until, .until = ahead_of(*planned_, lead()), .span = {}};
  }
  const std::chrono::nanoseconds left = span_between(now, *Instant::from_unix(*taken_));
  if (left == std::chrono::nanoseconds::zero()) {
    return Sleep{.kind = Sleep::Kind::none, .until = {}, .span = {}};
  }
  return Sleep{.kind = Sleep::Kind::span, .until = {}, .span = left};
}

TakeAhead::Move TakeAhead::wait_ended(WaitEnd end) {
  switch (end) {
    case WaitEnd::stopped:
      return Move::stop;
    case WaitEnd::woken:
      return Move::take_due;
    case WaitEnd::reached:
      break;
  }
  // Cleared here so that the next plan turns to the agenda again. A woken wait has returned above
  // with taken_ intact, so those jobs still start at their second.
  if (taken_) {
    taken_.reset();
    return Move::start_taken;
  }
  return planned_ ? Move::take_ahead : Move::take_due;
}

void TakeAhead::taken_ahead(std::int64_t second, std::chrono::nanoseconds took) {
  taken_ = second;
  latest_take_ = took;
}

std::chrono::nanoseconds TakeAhead::lead() const {
  // A latest take of 5 ms gives 15, raised to 20; 100 ms gives 300; 400 ms gives 1200, cut to 800.
  // Before the first take the lead is MIN_LEAD.
  return std::clamp<std::chrono::nanoseconds>(3 * latest_take_, MIN_LEAD, MAX_LEAD);
}

std::int64_t TakeAhead::second_to_take(std::int64_t now_second,
                                       std::optional<std::int64_t> ahead_second) {
  // Ahead for 1000, a reading of 999 takes 1000 and a reading of 1003 takes 1003.
  return std::max(now_second, ahead_second.value_or(now_second));
}

bool TakeAhead::wakes_loop(std::optional<std::int64_t> added_due,
                           std::optional<std::int64_t> sleeping_until, std::int64_t stepped_back) {
  // Without a sleeping_until the loop has no second to wake at, so any due second counts as
  // sooner. An equal second does not.
  const bool sooner = added_due && (!sleeping_until || *added_due < *sleeping_until);
  return sooner || stepped_back > 0;
}

}  // namespace ondrel
