#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "metrics/metrics.hpp"
#include "platform/scheduler/job.hpp"
#include "platform/scheduler/job_id.hpp"
#include "timers/catch_up.hpp"
#include "timers/firing_gate.hpp"
#include "timers/firing_monitor.hpp"
#include "timers/firing_turn.hpp"
#include "timers/firings.hpp"
#include "timers/timer_record.hpp"

// What one running timer keeps, made in one allocation: the record the manager's registry reads
// (its job, the gate of its firings), the firing of its kind, the callback the scheduler calls
// and, for a timer that catches up, the part a catch-up reads. A million idle timers are mostly
// this state, so none of its parts is an allocation of its own: the record, the scheduler's
// callback, the gate and the catch-up part are handed out as pointers that share the state's
// control block, and the callbacks capture only the state's address, which std::function keeps
// inline.
//
// Nothing in the state points back at it with ownership, so it ends with its last pointer from
// outside (the scheduler's job, the manager's entry, a firing in flight).
namespace ondrel {

// The timer's parts as its owners take them, each keeping the whole state alive.
struct TimerParts {
  std::shared_ptr<const JobCallback> callback;
  std::shared_ptr<TimerRecord> record;
  // Null unless the timer catches up; its schedule is the job's, set once the job is made.
  std::shared_ptr<CatchUpPart> catch_up;
};

// How a firing is made: by the scheduler at its due time, or later by a catch-up, which claims
// the same mark and whose payload names the time it was due.
enum class FiringWay { scheduled, catching_up };

// `CatchesUp`: a cron or one-shot timer while catching up is on, which claims each due second
// on the mark it shares with the catch-up before it fires.
template <typename Firing, bool CatchesUp>
class TimerState final : public TimerRecord,
                         public std::enable_shared_from_this<TimerState<Firing, CatchesUp>> {
 public:
  template <typename... FiringArgs>
  explicit TimerState([[maybe_unused]] std::shared_ptr<FiredMark> mark, FiringArgs&&... firing_args)
      : firing_(std::forward<FiringArgs>(firing_args)...),
        scheduled_([state = this](JobId id, const SchedulerHandle& scheduler) {
          return state->template fire<FiringWay::scheduled>(id, scheduler);
        }) {
    if constexpr (CatchesUp) {
      catch_up_.mark = std::move(mark);
      catch_up_.fire = [state = this](JobId id, const SchedulerHandle& scheduler) {
        return state->template fire<FiringWay::catching_up>(id, scheduler);
      };
    }
  }
  TimerState(const TimerState&) = delete;
  TimerState& operator=(const TimerState&) = delete;

  TimerConfig config() const override {
    if constexpr (std::is_same_v<Firing, IntervalFiring>) {
      return firing_.interval();
    } else if constexpr (std::is_same_v<Firing, CronFiring>) {
      return Cron{.expression = firing_.expression(), .timezone = firing_.timezone()};
    } else {
      return DateTime{.fire_at = firing_.fire_at()};
    }
  }
  TimerKind kind() const noexcept override {
    if constexpr (std::is_same_v<Firing, IntervalFiring>) {
      return TimerKind::interval;
    } else if constexpr (std::is_same_v<Firing, CronFiring>) {
      return TimerKind::cron;
    } else {
      return TimerKind::datetime;
    }
  }
  const CatchUpPart* catch_up() const noexcept override {
    if constexpr (CatchesUp) {
      return &catch_up_;
    } else {
      return nullptr;
    }
  }

  TimerParts parts() {
    TimerParts parts{.callback = {this->shared_from_this(), &scheduled_},
                     .record = this->shared_from_this(),
                     .catch_up = nullptr};
    if constexpr (CatchesUp) {
      parts.catch_up = {this->shared_from_this(), &catch_up_};
    }
    return parts;
  }

 private:
  std::shared_ptr<FiringGate> shared_gate() { return {this->shared_from_this(), &gate()}; }

  // The firing runs only once its gate admits it. A skipped one costs no more than the check:
  // an empty awaitable, for which the scheduler starts nothing.
  template <FiringWay Way>
  asio::awaitable<void> fire(JobId id, const SchedulerHandle& scheduler);

  Firing firing_;
  const JobCallback scheduled_;
  [[no_unique_address]] std::conditional_t<CatchesUp, CatchUpPart, std::monostate> catch_up_;
};

template <typename Firing, bool CatchesUp>
template <FiringWay Way>
asio::awaitable<void> TimerState<Firing, CatchesUp>::fire(JobId id,
                                                          const SchedulerHandle& scheduler) {
  const std::int64_t due = scheduler.due_second();
  const std::shared_ptr<const TimerContext>& context = firing_.context();
  // A standby's firing claims nothing, as it sends nothing: a catch-up owes it later. One that
  // finds its second claimed was sent by the other way already.
  if constexpr (CatchesUp) {
    if (context->monitor->creating() && !catch_up_.mark->claim(due)) {
      return {};
    }
  }
  std::optional<FiringTurn> turn = admit_firing(shared_gate(), context, firing_.rule_id(), due);
  if (!turn) {
    return {};
  }
  // The scheduler calls this as the firing starts, on the thread that runs it; a catch-up is
  // late by design, and would only blur how late the scheduler's firings start.
  if (const FiringCounters* counters = context->counters.get();
      counters && counters->metrics && Way == FiringWay::scheduled) {
    counters->metrics->firing_started(due, context->clock->now());
  }
  // The turn's hold on the gate shares the ownership of this state, and the firing's work keeps
  // the turn to its end, so the firing lives as long as its work: no wrapper keeps it. Only
  // the cron payload names the next due time; the others take no query, which spares
  // them copying the scheduler's handle, and the text of the identifier.
  if constexpr (std::is_same_v<Firing, CronFiring>) {
    NextDueQuery next_due = [id, scheduler](std::string_view) { return scheduler.next_due(id); };
    const std::optional<std::int64_t> scheduled =
        Way == FiringWay::catching_up ? std::optional<std::int64_t>(due) : std::nullopt;
    return firing_.fire(id.text(), std::move(next_due), std::move(*turn), scheduled);
  } else {
    return firing_.fire({}, {}, std::move(*turn));
  }
}

// One allocation for the whole timer; the firing is made from `firing_args`, the first of
// which is the context the manager's timers of its kind share. A mark makes a timer that
// catches up.
template <typename Firing, typename... FiringArgs>
TimerParts make_timer_parts(std::shared_ptr<FiredMark> mark, FiringArgs&&... firing_args) {
  if (mark) {
    return std::make_shared<TimerState<Firing, true>>(std::move(mark),
                                                      std::forward<FiringArgs>(firing_args)...)
        ->parts();
  }
  return std::make_shared<TimerState<Firing, false>>(nullptr,
                                                     std::forward<FiringArgs>(firing_args)...)
      ->parts();
}

}  // namespace ondrel
