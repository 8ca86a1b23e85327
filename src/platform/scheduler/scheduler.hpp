#pragma once

// The scheduler (platform/scheduler/): the job scheduler (scheduler, with the state it shares in
// scheduler_core), its loop (scheduler_loop) and the loop's decisions (take_ahead), the
// hand-over of due jobs to the workers (firing_batch), its jobs and their due times (job,
// job_id, agenda, due_heap, schedule), clock steps and what the log says of them (clock_watch,
// step_report) and cron expressions (cron, cron_parse) with the time zones they are read in
// (cron_zone, time_zone).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/time.hpp"
#include "platform/scheduler/job.hpp"
#include "platform/scheduler/job_id.hpp"

// Runs jobs at their due times, in whole seconds of Unix time on the system clock.
//
// One loop sleeps until shortly before the earliest due second (a single wait however many
// jobs there are, so an idle scheduler takes no CPU), takes the jobs due then, waits for the
// second itself and hands them to the workers; then it sleeps again. Adding a job due sooner
// than the current sleep wakes the loop; a step of the system clock wakes it too. The due jobs
// of a busy second are taken in slices, the lock let go in between, so adding and removing
// never wait long behind them; a job removed after its second was taken does not fire.
//
// Steps of the clock are told from the time that passed (the steady clock). Cron and one-shot
// jobs follow the clock: after a jump forward, or a suspension, a job that missed due times
// fires once and goes on with its next due time after now, and one WARN line says how far
// the clock moved and how many jobs missed firings (a DEBUG line names each, by its label
// when it has one); a clock set back never fires them twice for a due time. Repeating jobs
// count elapsed time: set back, the clock takes them back with it, so each fires a period
// after its last firing rather than waiting out the step; a jump forward makes them fire once,
// as the others do. Grid jobs follow the clock as cron jobs do.
//
// The jobs of a second start in batches: each batch one strand and one entry of a task group
// that the scheduler owns (not the owner's). A worker calls each job's callback at its due
// instant and runs the coroutine it returns on the batch's strand; firings of one job may
// overlap. shutdown() stops the loop and the firings and waits for them: an owner that awaits
// it before stopping the HTTP engine leaves no firing with a request in flight. An owner that
// only drops the scheduler cancels the same work without waiting, and the runtime's teardown
// lets it end. A clock step in the last moments before a second whose jobs were taken moves
// them by elapsed time, as a repeating job expects; the jobs of later seconds follow the
// clock as described above.
//
// add_job, remove_job, next_due and job_count are safe from any thread, firings included;
// none of them waits for anything but a short internal lock.
//
// Errors are short texts: "job not found", "scheduler is shut down", "scheduler is already
// started", and the refusals of the Job factories.
namespace ondrel {

class JobScheduler {
 public:
  // An idle scheduler whose loop and firings will run on `workers` (the worker pool). Given
  // lanes (single threads each, such as the HTTP engine's), the firings run on them instead,
  // each job's on the lane it names (Job::set_lane), and each lane is handed its due jobs of
  // a second in one go.
  static Result<std::unique_ptr<JobScheduler>> create(
      asio::any_io_executor workers, std::shared_ptr<Clock> clock = system_clock(),
      std::vector<asio::any_io_executor> lanes = {});

  // Requests the end of the loop and the firings without waiting for them, for an owner
  // that did not shut down; the runtime's teardown lets them finish.
  ~JobScheduler();
  JobScheduler(const JobScheduler&) = delete;
  JobScheduler& operator=(const JobScheduler&) = delete;

  // Starts the loop. Jobs added before it wait for it; once started, a due job fires.
  Result<void> start();

  // Takes the job and gives it a new identifier.
  Result<JobId> add_job(Job job);

  // The job fires no more; firings of it already running go on to their end. A one-shot job
  // that has fired stays known until it is removed, so removing it succeeds.
  Result<void> remove_job(const JobId& id);

  // When the job is next due: an instant in whole seconds, or none when it is not due again
  // (a one-shot job that has fired, a cron rule with no further time, a due time past
  // LAST_DUE_SECOND). Called from inside a firing it gives the due time after that firing.
  Result<std::optional<Instant>> next_due(const JobId& id) const;

  // For callers that pass the scheduler on to work of their own.
  SchedulerHandle handle() const;

  // Runs the owner's work beside the firings, as one of them: shutdown() stops it and waits
  // for it too. For a firing the owner makes outside the due times. Refused once shut down.
  Result<void> run_beside(std::string name, asio::awaitable<void> work);

  std::size_t job_count() const;

  // Drops every job, stops the loop and the firings in flight (a terminal cancellation on
  // each strand) and completes once all of them have ended; then nothing of the scheduler
  // runs. Later calls do the same and complete as soon as nothing runs. May be awaited on
  // any executor, but not from inside a firing, which would wait for itself.
  asio::awaitable<void> shutdown();

 private:
  explicit JobScheduler(std::shared_ptr<detail::SchedulerCore> core);

  std::shared_ptr<detail::SchedulerCore> core_;
};

}  // namespace ondrel
