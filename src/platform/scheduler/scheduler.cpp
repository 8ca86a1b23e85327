#include "platform/scheduler/scheduler.hpp"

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

  SchedulerCore(asio::any_io_executor workers, std::shared_ptr<Clock> clock)
      : clock(std::move(clock)), tasks(std::move(workers)) {}

  Result<std::optional<Instant>> next_due(const JobId& id) const;
  Result<JobId> add(Job job);
  Result<void> remove(const JobId& id);
  void stop();

  void fire_due();
  void start_firing(DueJob due, const SchedulerHandle& handle, const TaskGroup::Strand& strand);
  std::optional<Wait> plan_wait(const asio::any_io_executor& executor);

  const std::shared_ptr<Clock> clock;
  TaskGroup tasks;

  mutable std::mutex mutex;
  Agenda agenda;
  bool started = false;
  bool shut_down = false;
  // The loop's current wait; taken by whoever wakes it.
  std::shared_ptr<Wakeup<bool>> wakeup;
  std::optional<std::int64_t> sleeping_until;
};

namespace {

// How many firings due at once take turns on one strand; see fire_due.
constexpr std::size_t FIRINGS_PER_STRAND = 128;

using detail::SchedulerCore;

std::unexpected<Error> shut_down_error() {
  return fail("scheduler is shut down");
}

void warn_missed(const DueJob& due) {
  const AfterFiring& after = due.after;
  const std::string count = after.missed_at_least ? fmt::format("at least {}", after.missed)
                                                  : fmt::format("{}", after.missed);
  const char* noun = after.missed == 1 && !after.missed_at_least ? "firing" : "firings";
  if (after.next_due) {
    log::warn("Job {} missed {} {}; firing once and resuming at {}", due.id, count, noun,
              format_rfc3339(*Instant::from_unix(*after.next_due)));
  } else {
    log::warn("Job {} missed {} {}; firing once, and it is not due again", due.id, count, noun);
  }
}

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
  const std::int64_t now = clock->now().unix_seconds();
  JobId id = JobId::random();
  std::shared_ptr<Wakeup<bool>> to_wake;
  {
    std::lock_guard lock(mutex);
    if (shut_down) {
      return shut_down_error();
    }
    while (agenda.contains(id)) {
      id = JobId::random();
    }
    const std::optional<std::int64_t> due = agenda.add(id, std::move(job), now);
    if (due && wakeup && (!sleeping_until || *due < *sleeping_until)) {
      to_wake = std::move(wakeup);
    }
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
  const std::int64_t now = clock->now().unix_seconds();
  const SchedulerHandle handle(weak_from_this());
  // Firings due together share strands, 128 at a time: starting each on a strand of its
  // own woke a worker per firing, and with many workers that hand-over, not the firings'
  // work, made the last of 10,000 due at one second start hundreds of milliseconds late.
  std::optional<TaskGroup::Strand> strand;
  std::size_t started = 0;
  for (bool more = true; more;) {
    std::vector<DueJob> slice;
    {
      std::lock_guard lock(mutex);
      if (shut_down) {
        return;
      }
      slice = agenda.take_due(now, DUE_STEPS_PER_SLICE);
      more = agenda.has_due(now);
    }
    for (DueJob& due : slice) {
      if (started++ % FIRINGS_PER_STRAND == 0) {
        strand = tasks.make_strand();
      }
      start_firing(std::move(due), handle, *strand);
    }
  }
}

void SchedulerCore::start_firing(DueJob due, const SchedulerHandle& handle,
                                 const TaskGroup::Strand& strand) {
  if (due.after.missed > 0) {
    warn_missed(due);
  }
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
