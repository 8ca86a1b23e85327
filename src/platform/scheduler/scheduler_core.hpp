#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/error.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/task_group.hpp"
#include "platform/runtime/wakeup.hpp"
#include "platform/scheduler/agenda.hpp"
#include "platform/scheduler/clock_watch.hpp"
#include "platform/scheduler/job.hpp"
#include "platform/scheduler/job_id.hpp"

// What the scheduler shares with its loop (scheduler_loop.cpp) and the batches it starts
// (firing_batch.cpp); nothing outside this folder includes it.
namespace ondrel {

// Shared by the scheduler and its loop, and weakly by the handles its firings receive. The
// mutex guards what follows it and is never held across a wait or a callback.
struct detail::SchedulerCore : std::enable_shared_from_this<SchedulerCore> {
  // A reading of the clocks placed on the clock as it is set now, and the step back it showed
  // (0 when none), which the repeating jobs have followed.
  struct Now {
    std::int64_t second = 0;
    std::int64_t stepped_back = 0;
  };

  SchedulerCore(asio::any_io_executor workers, std::shared_ptr<Clock> clock,
                std::vector<asio::any_io_executor> lanes)
      : clock(std::move(clock)),
        workers(workers),
        lanes(std::move(lanes)),
        tasks(std::move(workers)),
        watch(ClockWatch::read(*this->clock)) {}

  Result<std::optional<Instant>> next_due(const JobId& id) const;
  Result<JobId> add(Job job);
  Result<void> remove(const JobId& id);
  void stop();
  // Which of `jobs` are no longer there; all of them once the scheduler is shut down.
  std::vector<bool> removed_of(const std::vector<DueJob>& jobs) const;
  // Called with the mutex held.
  Now observe(const ClockWatch::Reading& reading);

  const std::shared_ptr<Clock> clock;
  const asio::any_io_executor workers;
  // Where the firings run, each job's on the one it names; none: on the workers.
  const std::vector<asio::any_io_executor> lanes;
  TaskGroup tasks;
  // Successful removals so far; read without the lock.
  std::atomic<std::uint64_t> removals = 0;

  mutable std::mutex mutex;
  Agenda agenda;
  bool started = false;
  bool shut_down = false;
  // The loop's current wait; taken by whoever wakes it.
  std::shared_ptr<Wakeup<bool>> wakeup;
  std::optional<std::int64_t> sleeping_until;
  // Every reading of the clock passes through it, so a step is seen (and followed) once.
  ClockWatch watch;
  // Seconds the clock stepped forward since the loop's latest pass ended.
  std::int64_t stepped_forward = 0;
};

// The scheduler's loop: takes the due jobs ahead of their seconds and starts them at the
// seconds, until the scheduler stops.
asio::awaitable<Result<void>> run_loop(std::shared_ptr<detail::SchedulerCore> core);

}  // namespace ondrel
