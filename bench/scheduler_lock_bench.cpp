// How long a removal (what stopping a timer asks of the scheduler) and an addition wait while
// the scheduler's loop takes a second's due jobs: 10,000 and 100,000 interval jobs come due at
// one second of a manual clock, and a thread of its own adds and removes a job over and over
// meanwhile. The longest of those calls bounds how long the loop kept the lock from them; on
// a busy machine it also holds the prober's own lost turns, which the control run (the same
// probing while the loop sleeps) and the percentiles tell apart.
#include <benchmark/benchmark.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/runtime/manual_clock.hpp"
#include "platform/scheduler/scheduler.hpp"
#include "spans.hpp"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr std::int64_t kStart = 1'750'000'000;
constexpr std::uint64_t kPeriod = 60;

asio::awaitable<void> do_nothing() {
  co_return;
}

// What the prober saw over the passes.
struct Waits {
  bench::Spans additions;
  bench::Spans removals;
};

// Adds a job and removes it again until told to stop, timing each call alone.
void probe(ondrel::JobScheduler& scheduler, const std::atomic<bool>& stop, Waits& waits) {
  while (!stop.load(std::memory_order_relaxed)) {
    ondrel::Job job = *ondrel::Job::repeating(
        3600, [](ondrel::JobId, ondrel::SchedulerHandle) { return do_nothing(); });
    const Steady::time_point before_add = Steady::now();
    const ondrel::Result<ondrel::JobId> id = scheduler.add_job(std::move(job));
    const Steady::time_point before_remove = Steady::now();
    (void)scheduler.remove_job(*id);
    const Steady::time_point after = Steady::now();
    waits.additions.add(before_remove - before_add);
    waits.removals.add(after - before_remove);
  }
}

// A scheduler on a worker pool like the service's, over a manual clock, with `jobs` interval
// jobs that all come due at each multiple of the period.
class DueSecond {
 public:
  explicit DueSecond(std::size_t jobs) : jobs_(jobs) {
    for (int i = 0; i < 4; ++i) {
      threads_.emplace_back([this] { pool_.run(); });
    }
    scheduler_ = std::move(*ondrel::JobScheduler::create(pool_.get_executor(), clock_));
    for (std::size_t i = 0; i < jobs; ++i) {
      (void)scheduler_->add_job(
          *ondrel::Job::repeating(kPeriod, [this](ondrel::JobId, ondrel::SchedulerHandle) {
            fired_.fetch_add(1, std::memory_order_relaxed);
            return do_nothing();
          }));
    }
    if (!scheduler_->start()) {
      throw std::runtime_error("the scheduler did not start");
    }
    wait_for_sleep();
  }

  ~DueSecond() {
    scheduler_.reset();
    guard_.reset();
    for (std::thread& thread : threads_) {
      thread.join();
    }
  }

  // Moves the clock onto the next due second and waits until every job has been taken.
  void pass() {
    const std::size_t target = fired_.load() + jobs_;
    clock_->advance(std::chrono::seconds(kPeriod));
    while (fired_.load(std::memory_order_relaxed) < target) {
      std::this_thread::sleep_for(50us);
    }
    wait_for_sleep();
  }

  ondrel::JobScheduler& scheduler() { return *scheduler_; }

 private:
  // The loop sleeps on the clock again, so the next move wakes it.
  void wait_for_sleep() {
    while (clock_->sleepers() == 0) {
      std::this_thread::sleep_for(100us);
    }
  }

  const std::size_t jobs_;
  std::shared_ptr<ondrel::ManualClock> clock_ =
      std::make_shared<ondrel::ManualClock>(*ondrel::Instant::from_unix(kStart));
  asio::io_context pool_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{pool_.get_executor()};
  std::vector<std::thread> threads_;
  std::unique_ptr<ondrel::JobScheduler> scheduler_;
  std::atomic<std::size_t> fired_ = 0;
};

// Probes while each iteration runs `work`.
template <typename Work>
void probe_during(benchmark::State& state, ondrel::JobScheduler& scheduler, Work work) {
  Waits waits;
  std::atomic<bool> stop = false;
  std::thread prober([&] { probe(scheduler, stop, waits); });
  for (auto _ : state) {
    work();
  }
  stop = true;
  prober.join();
  waits.removals.report(state, "removal");
  waits.additions.report(state, "addition");
}

void removal_during_a_due_second(benchmark::State& state) {
  DueSecond due(static_cast<std::size_t>(state.range(0)));
  probe_during(state, due.scheduler(), [&] { due.pass(); });
}

// The control: the same probing while the loop sleeps, for as long as a pass of 100,000 takes.
// Whatever slow calls it shows come from the machine, not from the scheduler's lock.
void removal_while_the_loop_sleeps(benchmark::State& state) {
  DueSecond due(static_cast<std::size_t>(state.range(0)));
  probe_during(state, due.scheduler(), [] { std::this_thread::sleep_for(650ms); });
}

BENCHMARK(removal_during_a_due_second)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(removal_while_the_loop_sleeps)
    ->Arg(100'000)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
