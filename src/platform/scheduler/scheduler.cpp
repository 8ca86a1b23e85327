#include "platform/scheduler/scheduler.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/log.hpp"
#include "platform/runtime/task_group.hpp"
#include "platform/runtime/wakeup.hpp"
#include "platform/scheduler/agenda.hpp"
#include "platform/scheduler/clock_watch.hpp"
#include "platform/scheduler/step_report.hpp"

namespace ondrel {

// Shared by the scheduler and its loop, and weakly by the handles its firings receive. The
// mutex guards what follows it and is never held across a wait or a callback.
struct detail::SchedulerCore : std::enable_shared_from_this<SchedulerCore> {
  // What the loop waits for next: the earliest due second (none: only a wake-up) and the
  // wake-up that sooner work or a stop delivers.
  struct Wait {
    std::optional<std::int64_t> due_second;
    std::shared_ptr<Wakeup<bool>> wakeup;
  };

  // A reading of the clocks placed on the clock as it is set now, and the step back it showed
  // (0 when none), which the repeating jobs have followed.
  struct Now {
    std::int64_t second = 0;
    std::int64_t stepped_back = 0;
  };

  // What one slice of a pass took, and what the clock did meanwhile.
  struct Slice {
    std::vector<DueJob> due;
    Now now;
    // Whether due jobs are left for another slice; once none are, the forward steps seen
    // since the previous pass ended.
    bool more = false;
    std::int64_t stepped_forward = 0;
  };

  SchedulerCore(asio::any_io_executor workers, std::shared_ptr<Clock> clock)
      : clock(std::move(clock)), tasks(std::move(workers)), watch(ClockWatch::read(*this->clock)) {}

  Result<std::optional<Instant>> next_due(const JobId& id) const;
  Result<JobId> add(Job job);
  Result<void> remove(const JobId& id);
  void stop();

  void fire_due();
  std::optional<Slice> take_slice();
  void start_firing(DueJob due, const SchedulerHandle& handle, const TaskGroup::Strand& strand);
  std::optional<Wait> plan_wait(const asio::any_io_executor& executor);
  // Called with the mutex held.
  Now observe(const ClockWatch::Reading& reading);

  const std::shared_ptr<Clock> clock;
  TaskGroup tasks;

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

namespace {

// How many firings due at once take turns on one strand; see SharedStrands.
constexpr std::size_t FIRINGS_PER_STRAND = 128;

using detail::SchedulerCore;

std::unexpected<Error> shut_down_error() {
  return fail("scheduler is shut down");
}

// Firings due together share strands, 128 at a time: starting each on a strand of its own
// woke a worker per firing, and with many workers that hand-over, not the firings' work, made
// the last of 10,000 due at one second start hundreds of milliseconds late.
class SharedStrands {
 public:
  explicit SharedStrands(TaskGroup& tasks) : tasks_(tasks) {}

  const TaskGroup::Strand& next() {
    if (started_++ % FIRINGS_PER_STRAND == 0) {
      strand_ = tasks_.make_strand();
    }
    return *strand_;
  }

 private:
  TaskGroup& tasks_;
  std::optional<TaskGroup::Strand> strand_;
  std::size_t started_ = 0;
};

// Keeps the callback, and with it the state the work may use, until the work has ended.
asio::awaitable<Result<void>> run_firing(std::shared_ptr<const JobCallback> callback,
                                         asio::awaitable<void> work) {
  co_await std::move(work);
  callback.reset();
  co_return Result<void>();
}

// Sleeps until the due second or until woken for sooner work; false once the loop stops.
asio::awaitable<bool> wait_for(Clock& clock, SchedulerCore::Wait wait) {
  using namespace asio::experimental::awaitable_operators;
  if (!wait.due_second) {
    const std::optional<bool> woken = co_await wait.wakeup->wait();
    co_return woken.value_or(false);
  }
  const Instant deadline = *Instant::from_unix(*wait.due_second);
  const std::variant<Wake, std::optional<bool>> woken =
      co_await (clock.sleep_until(deadline) || wait.wakeup->wait());
  if (const Wake* wake = std::get_if<Wake>(&woken)) {
    co_return *wake != Wake::cancelled;
  }
  co_return std::get<std::optional<bool>>(woken).value_or(false);
}

asio::awaitable<Result<void>> run_loop(std::shared_ptr<SchedulerCore> core) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  while (true) {
    core->fire_due();
    std::optional<SchedulerCore::Wait> wait = core->plan_wait(executor);
    if (!wait) {
      break;
    }
    const bool go_on = co_await wait_for(*core->clock, std::move(*wait));
    if (!go_on) {
      break;
    }
  }
  co_return Result<void>();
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
    while (agenda.contains(id)) {
      id = JobId::random();
    }
    const std::optional<std::int64_t> due = agenda.add(id, std::move(job), now.second);
    const bool sooner = due && (!sleeping_until || *due < *sleeping_until);
    // Jobs that moved back with the clock may be due before the loop's wait ends.
    if (wakeup && (sooner || now.stepped_back > 0)) {
      to_wake = std::move(wakeup);
    }
  }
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
  }
  // The job's state is released here, outside the lock.
  if (!removed) {
    return fail("job not found");
  }
  return {};
}

void SchedulerCore::stop() {
  Agenda dropped;
  std::shared_ptr<Wakeup<bool>> to_wake;
  {
    std::lock_guard lock(mutex);
    shut_down = true;
    std::swap(dropped, agenda);
    to_wake = std::move(wakeup);
  }
  if (to_wake) {
    to_wake->deliver(false);
  }
  tasks.stop();
}

void SchedulerCore::fire_due() {
  const SchedulerHandle handle(weak_from_this());
  SharedStrands strands(tasks);
  MissedFirings missed;
  std::optional<std::int64_t> first_second;
  for (bool more = true; more;) {
    std::optional<Slice> slice = take_slice();
    if (!slice) {
      return;
    }
    if (slice->now.stepped_back > 0) {
      report_step_back(slice->now.stepped_back);
    }
    first_second = first_second.value_or(slice->now.second);
    for (DueJob& due : slice->due) {
      missed.note(due);
      start_firing(std::move(due), handle, strands.next());
    }
    more = slice->more;
    if (!more) {
      missed.report(slice->stepped_forward, *first_second);
    }
  }
}

std::optional<SchedulerCore::Slice> SchedulerCore::take_slice() {
  const ClockWatch::Reading reading = ClockWatch::read(*clock);
  std::lock_guard lock(mutex);
  if (shut_down) {
    return std::nullopt;
  }
  Slice slice;
  slice.now = observe(reading);
  slice.due = agenda.take_due(slice.now.second, DUE_STEPS_PER_SLICE);
  slice.more = agenda.has_due(slice.now.second);
  if (!slice.more) {
    slice.stepped_forward = std::exchange(stepped_forward, 0);
  }
  return slice;
}

SchedulerCore::Now SchedulerCore::observe(const ClockWatch::Reading& reading) {
  const ClockWatch::Seen seen = watch.observe(reading);
  if (seen.step_seconds < 0) {
    agenda.move_repeating_back(-seen.step_seconds);
    return Now{.second = seen.now_second, .stepped_back = -seen.step_seconds};
  }
  stepped_forward += seen.step_seconds;
  return Now{.second = seen.now_second};
}

void SchedulerCore::start_firing(DueJob due, const SchedulerHandle& handle,
                                 const TaskGroup::Strand& strand) {
  asio::awaitable<void> work;
  try {
    work = (*due.callback)(due.id, handle);
  } catch (const std::exception& error) {
    log::error("Job {} could not start its firing: {}", due.id, error.what());
    return;
  } catch (...) {
    log::error("Job {} could not start its firing: unknown exception", due.id);
    return;
  }
  if (!work.valid()) {
    return;
  }
  tasks.spawn_on(strand, fmt::format("firing of job {}", due.id),
                 run_firing(std::move(due.callback), std::move(work)));
}

std::optional<SchedulerCore::Wait> SchedulerCore::plan_wait(const asio::any_io_executor& executor) {
  auto next_wakeup = Wakeup<bool>::make(executor);
  std::lock_guard lock(mutex);
  if (shut_down) {
    return std::nullopt;
  }
  sleeping_until = agenda.earliest_due();
  wakeup = next_wakeup;
  return Wait{.due_second = sleeping_until, .wakeup = std::move(next_wakeup)};
}

Result<std::optional<Instant>> SchedulerHandle::next_due(const JobId& id) const {
  const std::shared_ptr<SchedulerCore> core = core_.lock();
  if (!core) {
    return shut_down_error();
  }
  return core->next_due(id);
}

JobScheduler::JobScheduler(std::shared_ptr<SchedulerCore> core) : core_(std::move(core)) {}

Result<std::unique_ptr<JobScheduler>> JobScheduler::create(asio::any_io_executor workers,
                                                           std::shared_ptr<Clock> clock) {
  if (!clock) {
    return fail("scheduler has no clock");
  }
  auto core = std::make_shared<SchedulerCore>(std::move(workers), std::move(clock));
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

std::size_t JobScheduler::job_count() const {
  std::lock_guard lock(core_->mutex);
  return core_->agenda.size();
}

asio::awaitable<void> JobScheduler::shutdown() {
  core_->stop();
  // A Wakeup needs its waiter serialised with the delivery, which the caller's executor
  // need not do (a bare worker pool does not), so the wait runs on a strand of its own.
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, core_->tasks.wait(), asio::use_awaitable);
}

}  // namespace ondrel
