#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <utility>
#include <variant>

#include "platform/scheduler/firing_batch.hpp"
#include "platform/scheduler/scheduler_core.hpp"
#include "platform/scheduler/step_report.hpp"
#include "platform/scheduler/take_ahead.hpp"

namespace ondrel {
namespace {

using detail::SchedulerCore;
using WaitEnd = TakeAhead::WaitEnd;

// What one slice of a pass took, and what the clock did meanwhile.
struct Slice {
  std::vector<DueJob> due;
  SchedulerCore::Now now;
  // Whether due jobs are left for another slice; once none are, the forward steps seen
  // since the previous pass ended.
  bool more = false;
  std::int64_t stepped_forward = 0;
};

// One slice under the lock, so that adding and removing wait behind a slice at most, never
// behind a whole busy second.
std::optional<Slice> take_slice(SchedulerCore& core, std::optional<std::int64_t> ahead_second) {
  const ClockWatch::Reading reading = ClockWatch::read(*core.clock);
  std::lock_guard lock(core.mutex);
  if (core.shut_down) {
    return std::nullopt;
  }
  Slice slice;
  slice.now = core.observe(reading);
  const std::int64_t second = TakeAhead::second_to_take(slice.now.second, ahead_second);
  slice.due = core.agenda.take_due(second, DUE_STEPS_PER_SLICE);
  slice.more = core.agenda.has_due(second);
  if (!slice.more) {
    slice.stepped_forward = std::exchange(core.stepped_forward, 0);
  }
  return slice;
}

// The jobs due now, or ahead of `ahead_second` for it; none once the scheduler stops.
std::optional<FiringPass> take_pass(SchedulerCore& core, std::optional<std::int64_t> ahead_second) {
  FiringPass pass;
  pass.removals_before = core.removals.load(std::memory_order_acquire);
  MissedFirings missed;
  std::optional<std::int64_t> first_second;
  for (bool more = true; more;) {
    std::optional<Slice> slice = take_slice(core, ahead_second);
    if (!slice) {
      return std::nullopt;
    }
    if (slice->now.stepped_back > 0) {
      report_step_back(slice->now.stepped_back);
    }
    first_second = first_second.value_or(slice->now.second);
    pass.second = TakeAhead::second_to_take(slice->now.second, ahead_second);
    for (DueJob& due : slice->due) {
      missed.note(due);
      if (!add_to_pass(core, std::move(due), pass)) {
        return std::nullopt;
      }
    }
    more = slice->more;
    if (!more) {
      missed.report(slice->stepped_forward, *first_second);
    }
  }
  return pass;
}

// Takes the jobs of the planner's ahead second and tells it how long that took, from which it
// sets the lead of the next take.
std::optional<FiringPass> take_ahead(SchedulerCore& core, TakeAhead& planner) {
  const auto began = std::chrono::steady_clock::now();
  std::optional<FiringPass> pass = take_pass(core, planner.ahead_second());
  if (pass) {
    planner.taken_ahead(pass->second, std::chrono::steady_clock::now() - began);
  }
  return pass;
}

// The wake-up of the planned wait, where sooner work or a stop reaches the loop; none once
// the scheduler stops.
std::shared_ptr<Wakeup<bool>> plan_wait(SchedulerCore& core, TakeAhead& planner,
                                        const asio::any_io_executor& executor) {
  auto next_wakeup = Wakeup<bool>::make(executor);
  std::lock_guard lock(core.mutex);
  if (core.shut_down) {
    return nullptr;
  }
  core.sleeping_until = planner.plan_wait(core.agenda.earliest_due());
  core.wakeup = next_wakeup;
  return next_wakeup;
}

// A stop delivers false; none comes when the loop itself was cancelled, which stops it too.
WaitEnd woken_by(const std::optional<bool>& delivered) {
  return delivered.value_or(false) ? WaitEnd::woken : WaitEnd::stopped;
}

// A step of the clock ends the wait early, so that the loop plans again on the clock as set now.
WaitEnd ended_by(Wake wake) {
  switch (wake) {
    case Wake::elapsed:
      return WaitEnd::reached;
    case Wake::clock_stepped:
      return WaitEnd::woken;
    case Wake::cancelled:
      break;
  }
  return WaitEnd::stopped;
}

asio::awaitable<WaitEnd> sleep_or_wake(asio::awaitable<Wake> sleep, Wakeup<bool>& wakeup) {
  using namespace asio::experimental::awaitable_operators;
  const std::variant<Wake, std::optional<bool>> ended =
      co_await (std::move(sleep) || wakeup.wait());
  if (const Wake* wake = std::get_if<Wake>(&ended)) {
    co_return ended_by(*wake);
  }
  co_return woken_by(std::get<std::optional<bool>>(ended));
}

// Sleeps as the planner says, unless woken for sooner work or stopped first.
asio::awaitable<WaitEnd> wait_for(Clock& clock, const TakeAhead& planner, Wakeup<bool>& wakeup) {
  const TakeAhead::Sleep sleep = planner.sleep(clock.now());
  switch (sleep.kind) {
    case TakeAhead::Sleep::Kind::until_woken:
      co_return woken_by(co_await wakeup.wait());
    case TakeAhead::Sleep::Kind::until:
      co_return co_await sleep_or_wake(clock.sleep_until(sleep.until), wakeup);
    case TakeAhead::Sleep::Kind::span:
      co_return co_await sleep_or_wake(clock.sleep_for(sleep.span), wakeup);
    case TakeAhead::Sleep::Kind::none:
      break;
  }
  co_return WaitEnd::reached;
}

}  // namespace

// Each turn starts what is due now, then waits and does what the planner makes of the wait's
// end: takes a second's jobs ahead of it, or starts the jobs taken at their second.
asio::awaitable<Result<void>> run_loop(std::shared_ptr<SchedulerCore> core) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  TakeAhead planner;
  std::optional<FiringPass> taken;
  while (true) {
    std::optional<FiringPass> due_now = take_pass(*core, std::nullopt);
    if (!due_now) {
      break;
    }
    start_pass(core, std::move(*due_now));
    const std::shared_ptr<Wakeup<bool>> wakeup = plan_wait(*core, planner, executor);
    if (!wakeup) {
      break;
    }
    const WaitEnd end = co_await wait_for(*core->clock, planner, *wakeup);
    const TakeAhead::Move move = planner.wait_ended(end);
    if (move == TakeAhead::Move::stop) {
      break;
    }
    if (move == TakeAhead::Move::start_taken) {
      start_pass(core, std::move(*taken));
      taken.reset();
    } else if (move == TakeAhead::Move::take_ahead) {
      taken = take_ahead(*core, planner);
      if (!taken) {
        break;
      }
    }
  }
  co_return Result<void>();
}

}  // namespace ondrel
