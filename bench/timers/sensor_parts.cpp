/*
 * Builds the timer path from the bottom up, each part handed to the ones that use it, and takes it
 * down from the top. Refusals that arrive as Result values become exceptions here, so a caller
 * never holds a half-built set of parts. Starting and stopping timers are coroutines that the
 * calling thread waits for through block_on.
 */
#include "sensor_parts.hpp"

#include "measure.hpp"

#include <future>
#include <stdexcept>
#include <thread>

#include "measure.hpp"
#include "platform/runtime/clock.hpp"

namespace timerbench {
namespace {

// The engine as the service builds it, unless TIMER_BENCH_HANDLES names how many loops to try.
ondrel::http::Options engine_options() {
  ondrel::http::Options options;
  options.handles = count_from_environment("TIMER_BENCH_HANDLES");
  return options;
}

}  // namespace
namespace {

// Moves the value out of a Result, or throws with `what` in front of the error's message to name
// the step that failed.
template <typename T>
T take(ondrel::Result<T> result, const char* what) {
  if (!result) {
    throw std::runtime_error(std::string(what) + ": " + result.error().message());
  }
  return std::move(*result);
}

void check(ondrel::Result<void> result, const char* what) {
  if (!result) {
    throw std::runtime_error(std::string(what) + ": " + result.error().message());
  }
}

// Covers the half-open range, so first_rule 1 and count 3 start rules 1, 2 and 3. The first
// refusal ends the loop and is returned; timers started before it stay started.
asio::awaitable<ondrel::Result<void>> start_all(ondrel::TimerManager& manager,
                                                std::int64_t first_rule, std::int64_t count,
                                                std::uint64_t period_seconds) {
  for (std::int64_t rule = first_rule; rule < first_rule + count; ++rule) {
    ondrel::Result<void> started = co_await manager.start_timer(
        rule, ondrel::Interval{.interval = period_seconds, .unit = ondrel::TimeUnit::Seconds});
    if (!started) {
      co_return started;
    }
  }
  co_return ondrel::Result<void>();
}

asio::awaitable<void> stop_all(ondrel::TimerManager& manager, std::int64_t first_rule,
                               std::int64_t count) {
  for (std::int64_t rule = first_rule; rule < first_rule + count; ++rule) {
    co_await manager.stop_timer(rule);
  }
}

}  // namespace

SensorParts::SensorParts(const std::string& api_url) {
  runtime_ =
      take(ondrel::Runtime::create(count_from_environment("TIMER_BENCH_WORKERS")), "runtime");
  engine_ = take(ondrel::http::Engine::create(engine_options()), "HTTP engine");
  api_client_ = std::make_shared<ondrel::ApiClient>(api_url, "timer-bench-token", engine_,
                                                    ondrel::system_clock());
  // The client has to exist by now, because its lanes may be handed to the scheduler; when they
  // are not wanted the list is empty.
  auto scheduler =
      take(ondrel::JobScheduler::create(
               runtime_->workers().get_executor(), ondrel::system_clock(),
               lanes_wanted() ? api_client_->lanes() : std::vector<asio::any_io_executor>{}),
           "scheduler");
  check(scheduler->start(), "scheduler");
  // Taken before the scheduler is moved into the manager on the next line, after which the local
  // must not be used.
  scheduler_ = std::make_unique<ondrel::SchedulerHandle>(scheduler->handle());
  manager_ = std::make_shared<ondrel::TimerManager>(api_client_, std::move(scheduler),
                                                    runtime_->workers().get_executor(),
                                                    ondrel::system_clock());
}

SensorParts::~SensorParts() {
  // The shutdown is a coroutine that runs on the runtime, so the runtime has to outlast it and is
  // released last.
  runtime_->block_on(manager_->shutdown());
  manager_.reset();
  api_client_.reset();
  engine_.reset();
  runtime_.reset();
}

void SensorParts::start_interval_timers(std::int64_t first_rule, std::int64_t count,
                                        std::uint64_t period_seconds) {
  check(block_on(start_all(*manager_, first_rule, count, period_seconds)), "start_timer");
}

void SensorParts::stop_timers(std::int64_t first_rule, std::int64_t count) {
  block_on(stop_all(*manager_, first_rule, count));
}

std::vector<std::int64_t> SensorParts::next_due_seconds(std::int64_t first_rule,
                                                        std::int64_t count) const {
  std::vector<std::int64_t> seconds;
  seconds.reserve(static_cast<std::size_t>(count));
  for (std::int64_t rule = first_rule; rule < first_rule + count; ++rule) {
    const std::optional<ondrel::JobId> job = manager_->job_of(rule);
    if (!job) {
      throw std::runtime_error("a started rule has no timer");
    }
    // Two layers can fail: take() throws when the query itself is refused, and the check below
    // catches a job that has no next firing.
    const auto due = take(scheduler_->next_due(*job), "next_due");
    if (!due) {
      throw std::runtime_error("a started timer is not due again");
    }
    seconds.push_back(due->unix_seconds());
  }
  return seconds;
}

bool SensorParts::shut_down_within(std::unique_ptr<SensorParts> parts, std::chrono::seconds limit) {
  std::promise<void> ended;
  std::future<void> waited = ended.get_future();
  // The thread owns both the parts and the promise, so nothing it uses belongs to this call and it
  // can go on after a timeout.
  std::thread([parts = std::move(parts), ended = std::move(ended)]() mutable {
    // The parts must be gone before the promise is set, or the caller would be told of an end not
    // yet reached.
    parts.reset();
    ended.set_value();
  }).detach();
  return waited.wait_for(limit) == std::future_status::ready;
}

}  // namespace timerbench
