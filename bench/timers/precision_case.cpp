// How close to its due second each firing's work starts, on the scheduler the timer manager
// uses (its firings on the HTTP loops' threads), with a callback that only notes the time: what the
// manager adds on top is the payload and the request, which the delivery cases measure where the
// events arrive.
#include <algorithm>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "cases.hpp"
#include "measure.hpp"
#include "platform/http/engine.hpp"
#include "platform/log.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/scheduler/scheduler.hpp"

namespace timerbench {
namespace {

// One job's firings: the k-th (from 0) was due at first_due + k and started at started[k].
struct Firings {
  std::int64_t first_due = 0;
  std::size_t fired = 0;  // counted by the callback, on the scheduler's loop
  std::vector<double> started;
};

// Firings whose callback ran and whose work has noted its start, over all jobs.
struct Progress {
  std::atomic<std::uint64_t> called = 0;
  std::atomic<std::uint64_t> noted = 0;
};

asio::awaitable<void> note_start(double* started, Progress* progress) {
  *started = unix_now();
  progress->noted.fetch_add(1, std::memory_order_release);
  co_return;
}

asio::awaitable<void> nothing() {
  co_return;
}

ondrel::JobCallback noting_callback(Firings& firings, Progress& progress) {
  return [&firings, &progress](ondrel::JobId, ondrel::SchedulerHandle) -> asio::awaitable<void> {
    const std::size_t index = firings.fired++;
    if (index >= firings.started.size()) {
      return nothing();
    }
    progress.called.fetch_add(1, std::memory_order_relaxed);
    return note_start(&firings.started[index], &progress);
  };
}

template <typename T>
T take(ondrel::Result<T> result, const char* what) {
  if (!result) {
    throw std::runtime_error(std::string(what) + ": " + result.error().message());
  }
  return std::move(*result);
}

// Adds the jobs just after a second begins, so all of them are due at the same instants.
std::vector<ondrel::JobId> add_jobs(ondrel::JobScheduler& scheduler, std::vector<Firings>& jobs,
                                    Progress& progress) {
  sleep_until_unix(std::floor(unix_now()) + 1.05);
  std::vector<ondrel::JobId> ids;
  ids.reserve(jobs.size());
  std::uint32_t lane = 0;
  for (Firings& job : jobs) {
    ondrel::Job made = take(ondrel::Job::repeating(1, noting_callback(job, progress)), "job");
    // Spread over the lanes as evenly as the manager's mix of rule ids does.
    made.set_lane(lane++);
    ids.push_back(take(scheduler.add_job(std::move(made)), "add_job"));
  }
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    jobs[i].first_due = take(scheduler.next_due(ids[i]), "next_due")->unix_seconds();
  }
  return ids;
}

// No job fires again. The loop may still be calling the callbacks of a second it took before
// the removal, and their work may start later still; both are waited for, up to 10 s.
void stop_jobs(ondrel::JobScheduler& scheduler, const std::vector<ondrel::JobId>& ids,
               const Progress& progress) {
  for (const ondrel::JobId& id : ids) {
    (void)scheduler.remove_job(id);
  }
  const double give_up = unix_now() + 10;
  std::uint64_t called = progress.called.load();
  double steady_since = unix_now();
  while (unix_now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::uint64_t now_called = progress.called.load();
    if (now_called != called) {
      called = now_called;
      steady_since = unix_now();
    } else if (progress.noted.load(std::memory_order_acquire) == called &&
               unix_now() - steady_since > 0.5) {
      return;
    }
  }
}

void analyse(const std::vector<Firings>& jobs, std::int64_t window_first, int seconds,
             Figures& figures) {
  std::vector<double> lateness_ms;
  std::uint64_t missed = 0;
  std::uint64_t doubled = 0;
  std::uint64_t never_started = 0;
  std::vector<int> per_second(static_cast<std::size_t>(seconds));
  for (const Firings& job : jobs) {
    std::fill(per_second.begin(), per_second.end(), 0);
    const std::size_t fired = std::min(job.fired, job.started.size());
    for (std::size_t k = 0; k < fired; ++k) {
      const std::int64_t due = job.first_due + static_cast<std::int64_t>(k);
      if (job.started[k] == 0) {
        ++never_started;  // called, but stopped at the shutdown before its work began
        continue;
      }
      if (due >= window_first && due < window_first + seconds) {
        lateness_ms.push_back((job.started[k] - static_cast<double>(due)) * 1e3);
      }
      const auto second = static_cast<std::int64_t>(std::floor(job.started[k])) - window_first;
      if (second >= 0 && second < seconds) {
        ++per_second[static_cast<std::size_t>(second)];
      }
    }
    missed += static_cast<std::uint64_t>(std::count(per_second.begin(), per_second.end(), 0));
    doubled += static_cast<std::uint64_t>(
        std::count_if(per_second.begin(), per_second.end(), [](int n) { return n > 1; }));
  }
  figures.set("precision_expected", static_cast<double>(jobs.size()) * seconds);
  figures.set("precision_fired", static_cast<double>(lateness_ms.size()));
  figures.set("precision_p50_ms", percentile(lateness_ms, 0.50));
  figures.set("precision_min_ms", lateness_ms.empty() ? 0 : lateness_ms.front());
  figures.set("precision_p99_ms", percentile(lateness_ms, 0.99));
  figures.set("precision_max_ms", lateness_ms.empty() ? 0 : lateness_ms.back());
  figures.set("precision_missed", static_cast<double>(missed));
  figures.set("precision_doubled", static_cast<double>(doubled));
  figures.set("precision_never_started", static_cast<double>(never_started));
}

}  // namespace

std::string precision_key(std::int64_t jobs) {
  return "precision_" + std::to_string(jobs);
}

Figures run_precision_case(const Settings& settings, std::int64_t timers) {
  ondrel::log::install(ondrel::log::Level::Warn);
  auto runtime =
      take(ondrel::Runtime::create(count_from_environment("TIMER_BENCH_WORKERS")), "runtime");
  // The firings start on the HTTP loops' threads, as the timer manager has them (see
  // lanes_wanted).
  auto engine = take(ondrel::http::Engine::create(), "HTTP engine");
  std::vector<asio::any_io_executor> lanes =
      lanes_wanted() ? engine->lanes() : std::vector<asio::any_io_executor>{};
  auto scheduler = take(ondrel::JobScheduler::create(runtime->workers().get_executor(),
                                                     ondrel::system_clock(), std::move(lanes)),
                        "scheduler");
  if (auto started = scheduler->start(); !started) {
    throw std::runtime_error("scheduler: " + started.error().message());
  }
  // Room for the firings of the window and the seconds around it.
  std::vector<Firings> jobs(static_cast<std::size_t>(timers));
  for (Firings& job : jobs) {
    job.started.resize(static_cast<std::size_t>(settings.seconds) + 4);
  }
  Progress progress;
  const std::vector<ondrel::JobId> ids = add_jobs(*scheduler, jobs, progress);
  const std::int64_t window_first =
      std::max_element(jobs.begin(), jobs.end(), [](const Firings& a, const Firings& b) {
        return a.first_due < b.first_due;
      })->first_due;
  sleep_until_unix(static_cast<double>(window_first + settings.seconds) - 0.5);
  stop_jobs(*scheduler, ids, progress);
  // Waits for the firings in flight, so every note is written before it is read.
  runtime->block_on(scheduler->shutdown());
  Figures figures;
  analyse(jobs, window_first, settings.seconds, figures);
  scheduler.reset();
  engine->stop();
  runtime.reset();
  return figures;
}

}  // namespace timerbench
