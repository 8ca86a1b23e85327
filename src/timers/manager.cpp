#include "timers/manager.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>
#include <vector>

#include "platform/log.hpp"
#include "platform/runtime/time.hpp"
#include "platform/scheduler/cron.hpp"
#include "timers/firings.hpp"

namespace ondrel {
namespace {

// Runs a firing's work while keeping the firing alive; the work itself was made at the call,
// so its count was taken in due-time order on the scheduler's loop.
asio::awaitable<void> keep_alive([[maybe_unused]] std::shared_ptr<const void> owner,
                                 asio::awaitable<void> work) {
  co_await std::move(work);
}

template <typename Firing>
JobCallback callback_for(std::shared_ptr<Firing> firing) {
  return [firing = std::move(firing)](JobId id, SchedulerHandle scheduler) {
    NextDueQuery next_due = [id, scheduler](std::string_view) { return scheduler.next_due(id); };
    return keep_alive(firing, firing->fire(id.text(), std::move(next_due)));
  };
}

Result<std::uint64_t> period_seconds(const Interval& interval) {
  const std::uint64_t factor = seconds_per(interval.unit);
  if (interval.interval > std::numeric_limits<std::uint64_t>::max() / factor) {
    return fail("Interval is too large");
  }
  const std::uint64_t seconds = interval.interval * factor;
  if (seconds == 0) {
    return fail("Interval must be greater than 0");
  }
  return seconds;
}

// Refuses an expression that has no due time left after `now` as well as one that does not
// parse: its timer would be started, and logged as such, but would never fire.
Result<NextAfter> cron_next_after(const std::string& expression, Instant now) {
  Result<CronSchedule> schedule = CronSchedule::parse(expression);
  if (!schedule) {
    return std::unexpected(std::move(schedule.error()));
  }
  if (Result<std::int64_t> first = schedule->first_due_after(now.unix_seconds()); !first) {
    return std::unexpected(std::move(first.error()));
  }
  return NextAfter(
      [schedule = std::move(*schedule)](std::int64_t after) { return schedule.next_after(after); });
}

}  // namespace

Result<std::shared_ptr<TimerManager>> TimerManager::create(std::shared_ptr<ApiClient> api_client,
                                                           asio::any_io_executor workers,
                                                           std::shared_ptr<Clock> clock) {
  Result<std::unique_ptr<JobScheduler>> scheduler = JobScheduler::create(std::move(workers), clock);
  if (!scheduler) {
    return std::unexpected(std::move(scheduler.error()));
  }
  if (Result<void> started = (*scheduler)->start(); !started) {
    return std::unexpected(std::move(started.error()));
  }
  return std::make_shared<TimerManager>(std::move(api_client), std::move(*scheduler),
                                        std::move(clock));
}

TimerManager::TimerManager(std::shared_ptr<ApiClient> api_client,
                           std::unique_ptr<JobScheduler> scheduler, std::shared_ptr<Clock> clock)
    : api_client_(std::move(api_client)),
      clock_(std::move(clock)),
      scheduler_(std::move(scheduler)) {}

Result<Job> TimerManager::make_job(std::int64_t rule_id, const TimerConfig& config) {
  if (const auto* interval = std::get_if<Interval>(&config)) {
    Result<std::uint64_t> seconds = period_seconds(*interval);
    if (!seconds) {
      return std::unexpected(std::move(seconds.error()));
    }
    log::info("Creating interval job for rule {} (interval: {}s)", rule_id, *seconds);
    auto firing = std::make_shared<IntervalFiring>(api_client_, rule_id, *seconds, clock_);
    return Job::repeating(*seconds, callback_for(std::move(firing)));
  }
  if (const auto* cron = std::get_if<Cron>(&config)) {
    log::info("Creating cron job for rule {} with expression: {}", rule_id, cron->expression);
    auto firing = std::make_shared<CronFiring>(api_client_, rule_id, cron->expression, clock_);
    return Job::cron(cron_next_after(cron->expression, clock_->now()),
                     callback_for(std::move(firing)));
  }
  const Instant fire_at = std::get<DateTime>(config).fire_at;
  const Instant now = clock_->now();
  if (fire_at <= now) {
    return fail("DateTime timer fire_at must be in the future");
  }
  const auto delay = static_cast<std::uint64_t>(whole_seconds_between(now, fire_at));
  log::info("Creating one-shot job for rule {} scheduled at {}", rule_id, format_rfc3339(fire_at));
  auto firing = std::make_shared<OneShotFiring>(api_client_, rule_id, fire_at, clock_);
  return Job::one_shot(delay, now, callback_for(std::move(firing)));
}

asio::awaitable<Result<void>> TimerManager::start_timer(std::int64_t rule_id, TimerConfig config) {
  if (shutting_down()) {
    co_return fail(std::string(SHUT_DOWN_ERROR));
  }
  co_await stop_timer(rule_id);
  if (log::enabled(log::Level::Info)) {  // the printed form costs more than the rest of a start
    log::info("Starting timer for rule {}: {}", rule_id, to_string(config));
  }
  Result<Job> job = make_job(rule_id, config);
  if (!job) {
    co_return std::unexpected(std::move(job.error()));
  }
  // The scheduler's lines about a job (missed firings after a clock step) name the rule.
  job->set_label(fmt::format("rule {}", rule_id));
  Result<JobId> id = scheduler_->add_job(std::move(*job));
  if (!id) {
    if (shutting_down()) {  // the scheduler stopped under a shutdown that began meanwhile
      co_return fail(std::string(SHUT_DOWN_ERROR));
    }
    co_return std::unexpected(std::move(id.error()));
  }
  if (!register_job(rule_id, *id, std::move(config))) {
    co_return fail(std::string(SHUT_DOWN_ERROR));
  }
  log::info("Timer started for rule {} with job UUID {}", rule_id, *id);
  co_return Result<void>();
}

bool TimerManager::register_job(std::int64_t rule_id, const JobId& id, TimerConfig config) {
  std::lock_guard lock(registry_mutex_);
  if (shutting_down_) {
    // A shutdown (or close) began after this start looked; a shutdown has emptied the
    // registry already. Named now, the job would outlive it, so it goes again. The removal
    // fails only when the scheduler is shut down already, which has dropped the job itself.
    (void)scheduler_->remove_job(id);
    log::debug("Removed job {} of rule {}: the timer manager is shut down", id, rule_id);
    return false;
  }
  Entry started{.job = id, .config = std::move(config)};
  if (const auto entry = timers_.find(rule_id); entry == timers_.end()) {
    timers_.emplace(rule_id, std::move(started));
  } else {
    // A start of the same rule registered its job between our stop and now: the later
    // start wins, and the job it replaces goes, so no job runs that nothing names.
    const JobId replaced = std::exchange(entry->second, std::move(started)).job;
    remove_replaced(rule_id, replaced);
  }
  return true;
}

void TimerManager::remove_replaced(std::int64_t rule_id, const JobId& replaced) {
  if (Result<void> removed = scheduler_->remove_job(replaced); !removed) {
    log::warn("Failed to remove job {} for rule {}: {}", replaced, rule_id,
              removed.error().message());
  } else {
    log::debug("Removed job {} of rule {}, replaced by a concurrent start", replaced, rule_id);
  }
}

asio::awaitable<void> TimerManager::stop_timer(std::int64_t rule_id) {
  std::lock_guard lock(registry_mutex_);
  const auto entry = timers_.find(rule_id);
  if (entry == timers_.end()) {
    log::debug("No timer found for rule {}", rule_id);
    co_return;
  }
  const JobId job_id = entry->second.job;
  timers_.erase(entry);
  if (Result<void> removed = scheduler_->remove_job(job_id); !removed) {
    log::warn("Failed to remove job {} for rule {}: {}", job_id, rule_id,
              removed.error().message());
  } else {
    log::info("Stopped timer for rule {}", rule_id);
  }
}

asio::awaitable<void> TimerManager::shutdown() {
  log::info("Shutting down timer manager");
  {
    std::lock_guard lock(registry_mutex_);
    shutting_down_ = true;
    const std::size_t count = timers_.size();
    for (const auto& [rule_id, entry] : timers_) {
      if (Result<void> removed = scheduler_->remove_job(entry.job); !removed) {
        log::warn("Failed to remove job {} for rule {}: {}", entry.job, rule_id,
                  removed.error().message());
      } else {
        log::debug("Stopped timer for rule {}", rule_id);
      }
    }
    timers_.clear();
    log::info("Stopped {} timers", count);
  }
  co_await scheduler_->shutdown();
}

asio::awaitable<void> TimerManager::close() {
  {
    std::lock_guard lock(registry_mutex_);
    shutting_down_ = true;
  }
  co_await scheduler_->shutdown();
}

bool TimerManager::shutting_down() const {
  return shutting_down_;
}

std::size_t TimerManager::timer_count() const {
  std::lock_guard lock(registry_mutex_);
  return timers_.size();
}

std::optional<JobId> TimerManager::job_of(std::int64_t rule_id) const {
  std::lock_guard lock(registry_mutex_);
  const auto entry = timers_.find(rule_id);
  return entry == timers_.end() ? std::nullopt : std::optional<JobId>(entry->second.job);
}

std::unordered_map<std::int64_t, TimerConfig> TimerManager::snapshot() const {
  std::unordered_map<std::int64_t, TimerConfig> running;
  std::lock_guard lock(registry_mutex_);
  running.reserve(timers_.size());
  for (const auto& [rule_id, entry] : timers_) {
    running.emplace(rule_id, entry.config);
  }
  return running;
}

}  // namespace ondrel
