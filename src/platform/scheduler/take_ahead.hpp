#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/runtime/time.hpp"

// The scheduler loop's decisions, without clock, threads or I/O: when to wake, which second's
// jobs to take, when to start them and what a removal made in between changes. The loop reads
// the clocks, waits, locks and hands the batches to the workers; it feeds the answers of those
// to this planner one at a time and does what it is told.
//
// The jobs of a second are taken some lead ahead of it, so that at the second itself only
// their hand-over to the workers is left. A turn of the loop starts what is due now, then
// waits: while nothing is taken, until the lead before the earliest due second, when it takes
// that second's jobs; once they are taken, until the second itself, when it starts them. A
// wake-up (sooner work, a clock step) ends either wait early and the loop turns again; the
// jobs taken stay taken.
namespace ondrel {

class TakeAhead {
 public:
  // The jobs due at a second are taken this long before it at least, and three times as long
  // as the latest pass taken ahead took: at the second itself only the hand-over to the
  // workers is left.
  static constexpr std::chrono::milliseconds MIN_LEAD{20};
  static constexpr std::chrono::milliseconds MAX_LEAD{800};

  // How the planned wait sleeps.
  struct Sleep {
    enum class Kind {
      // Nothing is due: only a wake-up ends the wait.
      until_woken,
      // Until `until` on the system clock, which follows its steps.
      until,
      // For `span` of steady time: short and known, as the taken jobs are started then.
      span,
      // The taken second has come already.
      none,
    };
    Kind kind = Kind::until_woken;
    Instant until;
    std::chrono::nanoseconds span{};
  };

  // How the planned wait ended.
  enum class WaitEnd { reached, woken, stopped };

  // What the loop does once its wait ended.
  enum class Move {
    // Take and start what is due now, then plan again.
    take_due,
    // Take the jobs of ahead_second() now and report them with taken_ahead().
    take_ahead,
    // The taken jobs' second has come: start them.
    start_taken,
    stop,
  };

  // Plans the next wait, after what was due now has been started; `earliest_due` is the
  // agenda's. Gives the second the loop sleeps towards, none when only a wake-up ends it.
  std::optional<std::int64_t> plan_wait(std::optional<std::int64_t> earliest_due);

  // How the planned wait sleeps, with the system clock reading `now`.
  Sleep sleep(Instant now) const;

  Move wait_ended(WaitEnd end);

  // The second whose jobs a take_ahead move takes.
  std::int64_t ahead_second() const { return planned_.value_or(0); }

  // The jobs of `second` were taken ahead of it, and taking them took `took`. The second may
  // lie past ahead_second() when the clock stepped while they were taken.
  void taken_ahead(std::int64_t second, std::chrono::nanoseconds took);

  std::optional<std::int64_t> taken_second() const { return taken_; }

  std::chrono::nanoseconds lead() const;

  // The second whose due jobs a slice read at `now_second` takes: the second taken ahead for,
  // or now when the clock has passed it, so that what is due by now is never left behind.
  static std::int64_t second_to_take(std::int64_t now_second,
                                     std::optional<std::int64_t> ahead_second);

  // Whether a job added with the first due second `added_due` wakes a loop sleeping towards
  // `sleeping_until`: it is due sooner, or the adding saw the clock step back `stepped_back`
  // seconds, which moved repeating jobs back to before the wait's end.
  static bool wakes_loop(std::optional<std::int64_t> added_due,
                         std::optional<std::int64_t> sleeping_until, std::int64_t stepped_back);

  // Whether a batch of jobs taken after `removals_at_take` removals must look again at which
  // of them are still there, starting after `removals_at_start`. Asked as each batch starts,
  // since the firings of the batches before it may have removed some.
  static bool looks_again(std::uint64_t removals_at_take, std::uint64_t removals_at_start) {
    return removals_at_start != removals_at_take;
  }

 private:
  // The second the wait sleeps towards; none when nothing is due.
  std::optional<std::int64_t> planned_;
  // The second whose jobs are taken and wait for it.
  std::optional<std::int64_t> taken_;
  std::chrono::nanoseconds latest_take_{};
};

}  // namespace ondrel
