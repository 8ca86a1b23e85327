#pragma once

// The timers (timers/): each rule's timer parameters (config), the registry of one scheduler
// job per rule (manager), what a job does when it comes due (firings, each on its turn through
// the job's gate: firing_turn, firing_gate), what the firings share (firing_monitor,
// skip_tally) and the plan that brings the running timers in line with the listed rules
// (reconcile). It stands on api/ and platform/.

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/client.hpp"
#include "metrics/metrics.hpp"
#include "platform/error.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/scheduler/job_id.hpp"
#include "platform/scheduler/scheduler.hpp"
#include "timers/catch_up.hpp"
#include "timers/config.hpp"
#include "timers/firing_monitor.hpp"
#include "timers/interval_grid.hpp"
#include "timers/timer_context.hpp"
#include "timers/timer_record.hpp"

// Owns the running timers: at most one scheduler job per rule, made from the rule's timer
// configuration and carrying the firing of its kind behind a gate of its own. While the
// platform keeps up, every firing creates an event. When it does not, a firing that comes due
// while the job's previous one still waits for its turn to be sent is skipped, and the skips
// are reported at WARN at most every ten seconds (see FiringMonitor); a stopped timer calls off
// whatever of its creations has not gone on the wire yet.
namespace ondrel {

class TimerManager {
 public:
  // The error of a start refused because shutdown() or close() has begun.
  static constexpr std::string_view SHUT_DOWN_ERROR = "Timer manager is shut down";

  // Creates and starts the scheduler, whose firings run on `workers`. Given metrics, each
  // firing's outcome is counted by its kind. Given a right (the lease's, in a group), firings
  // create events only while it says so.
  static Result<std::shared_ptr<TimerManager>> create(
      std::shared_ptr<ApiClient> api_client, asio::any_io_executor workers,
      std::shared_ptr<Clock> clock, std::shared_ptr<SensorMetrics> metrics = nullptr,
      std::shared_ptr<CreationRight> right = nullptr);

  // Over a started scheduler of the caller's (tests reach into it to make removals fail); the
  // reports of skipped firings run on `workers`.
  TimerManager(std::shared_ptr<ApiClient> api_client, std::unique_ptr<JobScheduler> scheduler,
               asio::any_io_executor workers, std::shared_ptr<Clock> clock,
               std::shared_ptr<SensorMetrics> metrics = nullptr,
               std::shared_ptr<CreationRight> right = nullptr);

  // Stops the rule's current timer first, so a refused configuration leaves the rule with
  // none. Safe from many threads at once, also for one rule: of concurrent starts of a rule
  // the one that registers its job last wins, and the jobs it replaces are removed. Once
  // shutdown() or close() has begun it fails with SHUT_DOWN_ERROR and leaves no job, also
  // when it raced them.
  asio::awaitable<Result<void>> start_timer(std::int64_t rule_id, TimerConfig config);
  // The rule's job fires no more, and its creations that still wait for their turn are called
  // off; a request on the wire goes on.
  asio::awaitable<void> stop_timer(std::int64_t rule_id);
  // Refuses further starts, removes every job and shuts the scheduler down, which cuts short
  // every creation under way; the first call logs how many it cut short. May be called again.
  asio::awaitable<void> shutdown();
  // Refuses further starts and ends the scheduler's work without a word in the log, for a
  // service that stops without shutting its timers down (a failed listener); firings in
  // flight end first.
  asio::awaitable<void> close();
  // Whether shutdown() or close() has begun, so a caller can tell a start refused because
  // the service stops from a start that failed.
  bool shutting_down() const;

  // Where the interval timers started from now on fall in time; IntervalGrid::Start until
  // set. Those running keep theirs until they are started again.
  void set_interval_grid(IntervalGrid grid) noexcept { interval_grid_ = grid; }

  std::size_t timer_count() const;
  // The job that runs the rule's timer, if it has one.
  std::optional<JobId> job_of(std::int64_t rule_id) const;
  // What runs: the configuration each rule's timer was started with, taken under one lock,
  // for a resynchronisation to compare with what the platform lists.
  std::unordered_map<std::int64_t, TimerConfig> snapshot() const;

  // What the operator's listing shows of one timer (manager_view.cpp).
  struct RunningTimer {
    std::int64_t rule_id = 0;
    TimerConfig config;
    // None when it is not due again, or the scheduler could not say.
    std::optional<Instant> next_due;
  };
  // The timers of the `limit` lowest rule identifiers, in their order; the registry lock is
  // held only to copy them, the scheduler asked afterwards.
  std::vector<RunningTimer> running_timers(std::size_t limit) const;
  // How many timers run of each kind, in TimerKind's order.
  std::array<std::size_t, TIMER_KIND_NAMES.size()> count_by_kind() const;

  // Catching up (manager_catch_up.cpp, see timers/catch_up.hpp). The window is set once,
  // before the first start; zero (the default) leaves every timer as it would be without.
  // With a window, a one-shot timer whose time passed within it is started too, and fires at
  // once.
  void set_catch_up_window(std::chrono::seconds window);
  // The next listing to end is followed by a catch-up: at a lone instance's start and when the
  // lease is won.
  void arm_catch_up();
  // After each listing: catches up when armed, and stays armed until a listing was complete,
  // so that the timers a failed listing could not start yet are caught up too.
  void listing_ended(bool complete);
  // Fires, through the gate of each, the firings that catch_up_second owes, and returns how
  // many went to the scheduler to be sent; safe from any thread.
  std::size_t catch_up();

 private:
  // One per running timer: its state, which names its job and holds the gate of its firings.
  using Entry = std::shared_ptr<TimerRecord>;
  // A job about to be added, and the state of its timer.
  struct GatedJob {
    Job job;
    Entry timer;
  };

  Result<GatedJob> make_job(std::int64_t rule_id, const TimerConfig& config,
                            std::shared_ptr<FiredMark> mark);
  // The fired mark a start of the rule carries on: the running timer's when its configuration
  // stays, so a restart with the same parameters is not caught up on what it sent; none while
  // catching up is off.
  std::shared_ptr<FiredMark> mark_for_start(std::int64_t rule_id, const TimerConfig& config) const;
  std::chrono::seconds catch_up_window() const noexcept;
  // Names the job in the registry, replacing (and removing) a job that a concurrent start of
  // the rule registered meanwhile; once a shutdown has begun it removes the job instead and
  // returns false.
  bool register_job(std::int64_t rule_id, Entry started);
  // Removes a job that a concurrent start of the rule registered and this one replaced;
  // called under the registry lock.
  void remove_replaced(std::int64_t rule_id, const Entry& replaced);

  const std::shared_ptr<ApiClient> api_client_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<FiringMonitor> monitor_;
  const std::shared_ptr<SensorMetrics> metrics_;
  // What the timers of each kind share, in the order of TimerKind.
  const std::array<std::shared_ptr<const TimerContext>, 3> contexts_;
  // The registry is locked before the scheduler is called in start_timer, stop_timer and
  // shutdown, never the other way round, and never across a wait. The scheduler guards
  // itself.
  mutable std::mutex registry_mutex_;
  // The monitor's shutdown flag is set under the registry lock, so a start that registers its
  // job sees it together with the registry it belongs to; shutting_down() reads it without.
  std::unordered_map<std::int64_t, Entry> timers_;
  std::atomic<IntervalGrid> interval_grid_ = IntervalGrid::Start;
  // Set by the shutdown that reports the creations it cut short.
  std::atomic<bool> drops_reported_ = false;
  std::atomic<std::int64_t> catch_up_seconds_ = 0;
  std::atomic<bool> catch_up_armed_ = false;
  const std::unique_ptr<JobScheduler> scheduler_;
};

}  // namespace ondrel
