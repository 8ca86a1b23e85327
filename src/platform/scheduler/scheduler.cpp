#include "platform/scheduler/scheduler.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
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
  // What the loop waits for next: the earliest due second (none: only a wake-up), whether the
  // jobs due then are taken already (so the wait ends at the second itself rather than ahead of
  // it), and the wake-up that sooner work or a stop delivers.
  struct Wait {
    std::optional<std::int64_t> due_second;
    bool taken = false;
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

  // Due jobs that start together: one entry of the task group, one strand, one hand-over to
  // the worker pool.
  struct Batch {
    TaskGroup::Strand strand;
    TaskGroup::Batch entry;
    // Shared with the entry's names, so the log line of a firing that fails can name its job
    // once the batch has started.
    std::shared_ptr<std::vector<DueJob>> jobs;
  };

  // The jobs of one pass, taken for the due second `second`, and how many removals the
  // scheduler had seen before it took them: a batch that starts when more have happened
  // looks again at which of its jobs are still there.
  struct Pass {
    std::int64_t second = 0;
    std::uint64_t removals_before = 0;
    std::vector<Batch> batches;
  };

  SchedulerCore(asio::any_io_executor workers, std::shared_ptr<Clock> clock)
      : clock(std::move(clock)),
        workers(workers),
        tasks(std::move(workers)),
        watch(ClockWatch::read(*this->clock)) {}

  Result<std::optional<Instant>> next_due(const JobId& id) const;
  Result<JobId> add(Job job);
  Result<void> remove(const JobId& id);
  void stop();

  std::optional<Pass> take_pass(std::optional<std::int64_t> ahead_second);
  std::optional<Slice> take_slice(std::optional<std::int64_t> ahead_second);
  bool add_to_batches(DueJob due, std::vector<Batch>& batches);
  struct Starting;
  void start_pass(Pass pass);
  std::vector<bool> removed_of(const std::vector<DueJob>& jobs) const;
  std::optional<Wait> plan_wait(const asio::any_io_executor& executor,
                                std::optional<std::int64_t> taken_second);
  // Called with the mutex held.
  Now observe(const ClockWatch::Reading& reading);
  std::chrono::nanoseconds lead() const;

  const std::shared_ptr<Clock> clock;
  const asio::any_io_executor workers;
  TaskGroup tasks;
  // Successful removals so far; read without the lock.
  std::atomic<std::uint64_t> removals = 0;
  // How long the latest pass taken ahead took; the loop's own, so unguarded.
  std::chrono::nanoseconds latest_take{};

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

// How many due jobs start together on one strand, as one entry of the task group: starting
// each on a strand of its own woke a worker per firing, and with many workers that hand-over,
// not the firings' work, made the last of 10,000 due at one second start hundreds of
// milliseconds late. Their outcomes come back to the strand too, and a strand shared by more
// firings has more of them handed back in one go.
constexpr std::size_t FIRINGS_PER_BATCH = 128;

// The jobs due at a second are taken this long before it at least, and three times as long
// as the latest pass took: at the second itself only the hand-over to the workers is left.
constexpr std::chrono::milliseconds MIN_LEAD{20};
constexpr std::chrono::milliseconds MAX_LEAD{800};

using detail::SchedulerCore;

std::unexpected<Error> shut_down_error() {
  return fail("scheduler is shut down");
}

// Keeps the callback, and with it the state the work may use, until the work has ended.
asio::awaitable<Result<void>> run_firing(std::shared_ptr<const JobCallback> callback,
                                         asio::awaitable<void> work) {
  co_await std::move(work);
  callback.reset();
  co_return Result<void>();
}

// The work of one firing, or none when the callback refuses (an empty awaitable) or throws.
asio::awaitable<void> call(const DueJob& due, const SchedulerHandle& handle) {
  try {
    return (*due.callback)(due.id, handle);
  } catch (const std::exception& error) {
    log::error("Job {} could not start its firing: {}", due.id, error.what());
  } catch (...) {
    log::error("Job {} could not start its firing: unknown exception", due.id);
  }
  return {};
}

// On the batch's strand: calls each job's callback and starts the work it returns, unless the
// job was removed after it was taken or the scheduler is stopping.
void start_batch(const std::weak_ptr<SchedulerCore>& weak_core, SchedulerCore::Batch batch,
                 bool look_again) {
  if (!batch.entry.open()) {
    return;
  }
  std::vector<bool> removed;
  if (look_again) {
    const std::shared_ptr<SchedulerCore> core = weak_core.lock();
    if (!core) {
      return;
    }
    removed = core->removed_of(*batch.jobs);
  }
  // One handle for the batch, not one copy of the core's pointer per firing.
  SchedulerHandle handle(weak_core);
  for (std::size_t index = 0; index < batch.jobs->size(); ++index) {
    DueJob& due = (*batch.jobs)[index];
    if (look_again && removed[index]) {
      continue;
    }
    handle.set_due_second(due.due_second);
    asio::awaitable<void> work = call(due, handle);
    if (work.valid()) {
      batch.entry.start(index, run_firing(std::move(due.callback), std::move(work)));
    }
  }
}

}  // namespace

// A pass being started, by one worker, off the scheduler's loop. Measured with 10,000
// one-second timers posting to the stand-in (15 cores, bench/timer_bench): fifteen workers
// taking batches at once began the last firing 8-12 ms after its due second and one worker
// 14-29 ms, but with fifteen the events arrived 2-3.6 times the engine's floor after it, and
// with one 0.7-1.3 times: firings started all at once crowd the HTTP loops off the cores just
// when they have the most to send, and arrival is what the platform sees. Each batch is
// entered through its strand with dispatch, which on a worker runs it at once, so the worker
// goes through the batches without handing any of them over.
struct detail::SchedulerCore::Starting : std::enable_shared_from_this<Starting> {
  std::weak_ptr<SchedulerCore> core;
  bool look_again = false;
  std::vector<Batch> batches;

  void run() {
    for (std::size_t index = 0; index < batches.size(); ++index) {
      // Runs here unless a stop's cancellation holds the strand; then it runs after that.
      asio::dispatch(batches[index].strand, [starting = shared_from_this(), index] {
        start_batch(starting->core, std::move(starting->batches[index]), starting->look_again);
      });
    }
  }
};

namespace {

enum class WaitEnd { reached, woken, stopped };

WaitEnd woken_by(const std::optional<bool>& delivered) {
  return delivered.value_or(false) ? WaitEnd::woken : WaitEnd::stopped;
}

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

// The instant `lead` before the start of `second`; the second itself where the system clock
// cannot go so far.
Instant ahead_of(std::int64_t second, std::chrono::nanoseconds lead) {
  const Instant due = *Instant::from_unix(second);
  const std::optional<std::chrono::system_clock::time_point> point = due.to_time_point();
  const auto before = std::chrono::duration_cast<std::chrono::system_clock::duration>(lead);
  if (!point || *point < std::chrono::system_clock::time_point::min() + before) {
    return due;
  }
  return Instant::from_time_point(*point - before);
}

// From `from` to `to` on the system clock; zero when `to` is not later.
std::chrono::nanoseconds span_between(Instant from, Instant to) {
  const auto seconds = to.unix_seconds() - from.unix_seconds();
  const auto nanos = static_cast<std::int64_t>(to.subsec_nanos()) - from.subsec_nanos();
  return std::max(std::chrono::nanoseconds(seconds * 1'000'000'000 + nanos),
                  std::chrono::nanoseconds::zero());
}

// Until the jobs due at the planned second are to be taken (`lead` ahead of it), or, once they
// are taken, until the second itself; or until woken for sooner work, or stopped. The wait
// for taken jobs counts steady time, as its span is known and short.
asio::awaitable<WaitEnd> wait_for(Clock& clock, SchedulerCore::Wait wait,
                                  std::chrono::nanoseconds lead) {
  using namespace asio::experimental::awaitable_operators;
  if (!wait.due_second) {
    co_return woken_by(co_await wait.wakeup->wait());
  }
  std::variant<Wake, std::optional<bool>> ended;
  if (wait.taken) {
    const auto due = *Instant::from_unix(*wait.due_second);
    const std::chrono::nanoseconds left = span_between(clock.now(), due);
    if (left <= std::chrono::nanoseconds::zero()) {
      co_return WaitEnd::reached;
    }
    ended = co_await (clock.sleep_for(left) || wait.wakeup->wait());
  } else {
    ended = co_await (clock.sleep_until(ahead_of(*wait.due_second, lead)) || wait.wakeup->wait());
  }
  if (const Wake* wake = std::get_if<Wake>(&ended)) {
    co_return ended_by(*wake);
  }
  co_return woken_by(std::get<std::optional<bool>>(ended));
}

// Each turn starts what is due now, then waits: first until shortly before the next due
// second, when it takes that second's jobs, then until the second, when it starts them.
asio::awaitable<Result<void>> run_loop(std::shared_ptr<SchedulerCore> core) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::optional<SchedulerCore::Pass> ahead;
  while (true) {
    std::optional<SchedulerCore::Pass> due_now = core->take_pass(std::nullopt);
    if (!due_now) {
      break;
    }
    core->start_pass(std::move(*due_now));
    std::optional<SchedulerCore::Wait> wait =
        core->plan_wait(executor, ahead ? std::optional(ahead->second) : std::nullopt);
    if (!wait) {
      break;
    }
    const WaitEnd end = co_await wait_for(*core->clock, *wait, core->lead());
    if (end == WaitEnd::stopped) {
      break;
    }
    if (end == WaitEnd::woken) {
      continue;
    }
    if (ahead) {
      core->start_pass(std::move(*ahead));
      ahead.reset();
    } else if (wait->due_second) {
      ahead = core->take_pass(wait->due_second);
      if (!ahead) {
        break;
      }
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
    if (removed) {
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

std::optional<SchedulerCore::Pass> SchedulerCore::take_pass(
    std::optional<std::int64_t> ahead_second) {
  const auto began = std::chrono::steady_clock::now();
  Pass pass;
  pass.removals_before = removals.load(std::memory_order_acquire);
  MissedFirings missed;
  std::optional<std::int64_t> first_second;
  for (bool more = true; more;) {
    std::optional<Slice> slice = take_slice(ahead_second);
    if (!slice) {
      return std::nullopt;
    }
    if (slice->now.stepped_back > 0) {
      report_step_back(slice->now.stepped_back);
    }
    first_second = first_second.value_or(slice->now.second);
    pass.second = std::max(slice->now.second, ahead_second.value_or(slice->now.second));
    for (DueJob& due : slice->due) {
      missed.note(due);
      if (!add_to_batches(std::move(due), pass.batches)) {
        return std::nullopt;
      }
    }
    more = slice->more;
    if (!more) {
      missed.report(slice->stepped_forward, *first_second);
    }
  }
  if (ahead_second) {
    latest_take = std::chrono::steady_clock::now() - began;
  }
  return pass;
}

bool SchedulerCore::add_to_batches(DueJob due, std::vector<Batch>& batches) {
  if (batches.empty() || batches.back().jobs->size() == FIRINGS_PER_BATCH) {
    TaskGroup::Strand strand = tasks.make_strand();
    auto jobs = std::make_shared<std::vector<DueJob>>();
    jobs->reserve(FIRINGS_PER_BATCH);
    std::optional<TaskGroup::Batch> entry = tasks.open_batch(
        strand, FIRINGS_PER_BATCH,
        [jobs](std::size_t index) { return fmt::format("firing of job {}", (*jobs)[index].id); });
    if (!entry) {
      return false;
    }
    batches.push_back(
        Batch{.strand = std::move(strand), .entry = std::move(*entry), .jobs = std::move(jobs)});
  }
  batches.back().jobs->push_back(std::move(due));
  return true;
}

void SchedulerCore::start_pass(Pass pass) {
  if (pass.batches.empty()) {
    return;
  }
  auto starting = std::make_shared<Starting>();
  starting->core = weak_from_this();
  starting->look_again = removals.load(std::memory_order_acquire) != pass.removals_before;
  starting->batches = std::move(pass.batches);
  asio::post(workers, [starting] { starting->run(); });
}

std::vector<bool> SchedulerCore::removed_of(const std::vector<DueJob>& jobs) const {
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

std::optional<SchedulerCore::Slice> SchedulerCore::take_slice(
    std::optional<std::int64_t> ahead_second) {
  const ClockWatch::Reading reading = ClockWatch::read(*clock);
  std::lock_guard lock(mutex);
  if (shut_down) {
    return std::nullopt;
  }
  Slice slice;
  slice.now = observe(reading);
  const std::int64_t second = std::max(slice.now.second, ahead_second.value_or(slice.now.second));
  slice.due = agenda.take_due(second, DUE_STEPS_PER_SLICE);
  slice.more = agenda.has_due(second);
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

std::optional<SchedulerCore::Wait> SchedulerCore::plan_wait(
    const asio::any_io_executor& executor, std::optional<std::int64_t> taken_second) {
  auto next_wakeup = Wakeup<bool>::make(executor);
  std::lock_guard lock(mutex);
  if (shut_down) {
    return std::nullopt;
  }
  // Jobs taken for a second are its own: only work due sooner wakes the loop before it.
  sleeping_until = taken_second ? taken_second : agenda.earliest_due();
  wakeup = next_wakeup;
  return Wait{.due_second = sleeping_until,
              .taken = taken_second.has_value(),
              .wakeup = std::move(next_wakeup)};
}

std::chrono::nanoseconds SchedulerCore::lead() const {
  return std::clamp<std::chrono::nanoseconds>(3 * latest_take, MIN_LEAD, MAX_LEAD);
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
