// How long a removal (what stopping a timer asks of the scheduler) and an addition wait while
// the scheduler's loop takes a second's due jobs: 10,000 and 100,000 interval jobs come due at
// one second of a manual clock, and a thread of its own adds and removes a job over and over
// meanwhile. The longest of those calls is the longest time the loop kept the lock from them.
#include <benchmark/benchmark.h>

#include <algorithm>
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

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr std::int64_t kStart = 1'750'000'000;
constexpr std::uint64_t kPeriod = 60;

asio::awaitable<void> do_nothing() {
  co_return;
}

// What the prober saw over one or more passes: the longest add and remove, and how many.
struct Waits {
  std::chrono::nanoseconds longest_add{0};
  std::chrono::nanoseconds longest_remove{0};
  std::size_t calls = 0;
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
    waits.longest_add = std::max(waits.longest_add, before_remove - before_add);
    waits.longest_remove = std::max(waits.longest_remove, after - before_remove);
    ++waits.calls;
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
      std::this_thread::yield();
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

double milliseconds(std::chrono::nanoseconds span) {
  return std::chrono::duration<double, std::milli>(span).count();
}

void removal_during_a_due_second(benchmark::State& state) {
  DueSecond due(static_cast<std::size_t>(state.range(0)));
  Waits waits;
  std::atomic<bool> stop = false;
  std::thread prober([&] { probe(due.scheduler(), stop, waits); });
  for (auto _ : state) {
    due.pass();
  }
  stop = true;
  prober.join();
  state.counters["longest_remove_ms"] = milliseconds(waits.longest_remove);
  state.counters["longest_add_ms"] = milliseconds(waits.longest_add);
  state.counters["probes"] = static_cast<double>(waits.calls);
}

BENCHMARK(removal_during_a_due_second)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
