/*
 * Carries out the scheduler's public calls on one shared core, whose mutex guards the agenda, the
 * flags and the loop's current wait. Adding a job or stopping changes that state under the lock,
 * moves the wakeup out, and delivers to it only after the lock is released: true makes the loop
 * plan again, false ends it. Moving it out means one wait gets at most one delivery. Stopping is
 * final: shut_down is never cleared, and later adds, removals and due-time queries are refused.
 * The loop runs only after start(), and shutdown() stops it before waiting for it.
 */
#include "platform/scheduler/scheduler.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>
#include <string>
#include <utility>

#include "platform/scheduler/firing_batch.hpp"
#include "platform/scheduler/scheduler_core.hpp"
#include "platform/scheduler/step_report.hpp"
#include "platform/scheduler/take_ahead.hpp"

namespace ondrel {
namespace {

using detail::SchedulerCore;

std::unexpected<Error> shut_down_error() {
  return fail("scheduler is shut down");
}

}  // namespace

Result<std::optional<Instant>> SchedulerCore::next_due(const JobId& id) const {
  std::lock_guard lock(mutex);
  if (shut_down) {
    return shut_down_error();
  }
  Result<std::optional<std::int64_t>> due = agenda.next_due(id);
  if (!due) {
    return std::unexpected(std::move(due.error()));
  }
  // An unknown job is an error, but a known job with no further due second is a success that holds
  // nothing.
  if (!*due) {
    return std::optional<Instant>();
  }
  return Instant::from_unix(**due);
}

Result<JobId> SchedulerCore::add(Job job) {
  const ClockWatch::Reading reading = ClockWatch::read(*clock);
  JobId id = JobId::random();
  std::shared_ptr<Wakeup<bool>> to_wake;
  Now now;
  {
    std::lock_guard lock(mutex);
    if (shut_down) {
      return shut_down_error();
    }
    now = observe(reading);
    // Checked under the same lock as the insertion, so no other add can take the identifier in
    // between.
    while (agenda.contains(id)) {
      id = JobId::random();
    }
    const std::optional<std::int64_t> due = agenda.add(id, std::move(job), now.second);
    // With the loop sleeping until 1000, a job due at 990 wakes it and one due at 1000 does not. A
    // null wakeup means the loop is not waiting; its next plan_wait reads the agenda under this
    // mutex and finds the job there.
    if (wakeup && TakeAhead::wakes_loop(due, sleeping_until, now.stepped_back)) {
      to_wake = std::move(wakeup);
    }
  }
  // Reported here because the watch shows a step once: the loop's next reading will not see this
  // one again.
  if (now.stepped_back > 0) {
    report_step_back(now.stepped_back);
  }
  if (to_wake) {
    to_wake->deliver(true);
  }
  return id;
}

Result<void> SchedulerCore::remove(const JobId& id) {
  std::optional<Job> removed;
  {
    std::lock_guard lock(mutex);
    if (shut_down) {
      return shut_down_error();
    }
    removed = agenda.remove(id);
    if (removed) {
      // Counted only after the job has left the agenda. The release pairs with the acquire load in
      // take_pass, and a count that changed since then tells a batch to look again at which of its
      // jobs remain.
      removals.fetch_add(1, std::memory_order_release);
    }
  }
  // The job's state is released here, outside the lock.
  if (!removed) {
    return fail("job not found");
  }
  return {};
}

void SchedulerCore::stop() {
  // Declared outside the locked block so that the jobs swapped into it are destroyed when stop()
  // returns, not under the mutex.
  Agenda dropped;
  std::shared_ptr<Wakeup<bool>> to_wake;
  {
    std::lock_guard lock(mutex);
    // plan_wait checks this flag under the same mutex before it installs a wakeup. So either its
    // wakeup is found here and gets false, or it sees the flag and does not wait; a stop cannot
    // fall between the two.
    shut_down = true;
    std::swap(dropped, agenda);
    to_wake = std::move(wakeup);
  }
  if (to_wake) {
    to_wake->deliver(false);
  }
  tasks.stop();
}

std::vector<bool> SchedulerCore::removed_of(const std::vector<DueJob>& jobs) const {
  // Starts as all removed, which is already the answer after a shutdown; otherwise each entry is
  // overwritten at the index of its job.
  std::vector<bool> removed(jobs.size(), true);
  std::lock_guard lock(mutex);
  if (shut_down) {
    return removed;
  }
  for (std::size_t index = 0; index < jobs.size(); ++index) {
    removed[index] = !agenda.contains(jobs[index].id);
  }
  return removed;
}

SchedulerCore::Now SchedulerCore::observe(const ClockWatch::Reading& reading) {
  const ClockWatch::Seen seen = watch.observe(reading);
  // A step of -30 moves repeating jobs back by 30 and returns stepped_back 30. Forward steps add
  // up instead, so 5 and then 10 seen by two adds reach the loop's report as 15.
  if (seen.step_seconds < 0) {
    agenda.move_repeating_back(-seen.step_seconds);
    return Now{.second = seen.now_second, .stepped_back = -seen.step_seconds};
  }
  stepped_forward += seen.step_seconds;
  return Now{.second = seen.now_second};
}

Result<std::optional<Instant>> SchedulerHandle::next_due(const JobId& id) const {
  // The handle does not keep the core alive. The lock holds it for this call, and a core already
  // gone reads as shut down.
  const std::shared_ptr<SchedulerCore> core = core_.lock();
  if (!core) {
    return shut_down_error();
  }
  return core->next_due(id);
}

JobScheduler::JobScheduler(std::shared_ptr<SchedulerCore> core) : core_(std::move(core)) {}

Result<std::unique_ptr<JobScheduler>> JobScheduler::create(
    asio::any_io_executor workers, std::shared_ptr<Clock> clock,
    std::vector<asio::any_io_executor> lanes) {
  // Checked before the core is built, as its constructor dereferences the clock for a first
  // reading.
  if (!clock) {
    return fail("scheduler has no clock");
  }
  auto core =
      std::make_shared<SchedulerCore>(std::move(workers), std::move(clock), std::move(lanes));
  return std::unique_ptr<JobScheduler>(new JobScheduler(std::move(core)));
}

JobScheduler::~JobScheduler() {
  core_->stop();
}

Result<void> JobScheduler::start() {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->shut_down) {
      return shut_down_error();
    }
    if (core_->started) {
      return fail("scheduler is already started");
    }
    // Set under the lock, so of two concurrent calls only one spawns a loop. If a stop comes
    // before the loop's first slice, that slice sees shut_down and the loop ends.
    core_->started = true;
  }
  core_->tasks.spawn("job scheduler", run_loop(core_));
  return {};
}

Result<JobId> JobScheduler::add_job(Job job) {
  return core_->add(std::move(job));
}

Result<void> JobScheduler::remove_job(const JobId& id) {
  return core_->remove(id);
}

Result<std::optional<Instant>> JobScheduler::next_due(const JobId& id) const {
  return core_->next_due(id);
}

SchedulerHandle JobScheduler::handle() const {
  return SchedulerHandle(core_);
}

Result<void> JobScheduler::run_beside(std::string name, asio::awaitable<void> work) {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->shut_down) {
      return shut_down_error();
    }
  }
  core_->tasks.spawn(std::move(name), run_firing(nullptr, std::move(work)));
  return {};
}

std::size_t JobScheduler::job_count() const {
  std::lock_guard lock(core_->mutex);
  // Gives 0 after a stop rather than an error, since the agenda was swapped for an empty one.
  return core_->agenda.size();
}

asio::awaitable<void> JobScheduler::shutdown() {
  // Must come before the wait, which would otherwise last as long as the loop keeps running.
  core_->stop();
  // A Wakeup needs its waiter serialised with the delivery, which the caller's executor
  // need not do (a bare worker pool does not), so the wait runs on a strand of its own.
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, core_->tasks.wait(), asio::use_awaitable);
}

}  // namespace ondrel
