#include "timers/manager.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/log.hpp"
#include "platform/runtime/time.hpp"
#include "platform/scheduler/cron.hpp"
#include "rules/shard.hpp"
#include "timers/firing_turn.hpp"
#include "timers/firings.hpp"
#include "timers/timer_state.hpp"

namespace ondrel {
namespace {

// The rule's lane, stable for its life: the high half of the mix, as the shard takes the mix
// modulo its count and a lane count sharing a factor with it would leave lanes idle.
std::uint32_t lane_of(std::int64_t rule_id) {
  return static_cast<std::uint32_t>(mix_rule_id(static_cast<std::uint64_t>(rule_id)) >> 32);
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
Result<NextAfter> cron_next_after(const Cron& cron, Instant now) {
  Result<CronSchedule> schedule = CronSchedule::parse(cron.expression, cron.timezone);
  if (!schedule) {
    return std::unexpected(std::move(schedule.error()));
  }
  if (Result<std::int64_t> first = schedule->first_due_after(now.unix_seconds()); !first) {
    return std::unexpected(std::move(first.error()));
  }
  return NextAfter(
      [schedule = std::move(*schedule)](std::int64_t after) { return schedule.next_after(after); });
}

// The phase is below the period, which may pass the largest i64. A phase clamped there names
// the same due times: none, as the grid's seconds then lie before the epoch or past
// LAST_DUE_SECOND.
std::int64_t interval_phase_second(std::int64_t rule_id, std::uint64_t period_seconds) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(
      interval_phase(rule_id, period_seconds), std::numeric_limits<std::int64_t>::max()));
}

// The scheduler fires at whole seconds, so an instant between two is due at the later one:
// an event created before the time its rule names is a wrong result, one a fraction of a
// second after it is not. The last instant's second rounds up past LAST_DUE_SECOND, which
// the scheduler reads as never.
std::int64_t due_second_of(Instant fire_at) {
  return fire_at.unix_seconds() + (fire_at.subsec_nanos() > 0 ? 1 : 0);
}

// The firing counters of the kind, kept alive with the metrics; none without.
std::shared_ptr<const FiringCounters> counters_of(const std::shared_ptr<SensorMetrics>& metrics,
                                                  TimerKind kind) {
  if (!metrics) {
    return nullptr;
  }
  return std::shared_ptr<const FiringCounters>(metrics, &metrics->firings(kind));
}

std::array<std::shared_ptr<const TimerContext>, 3> contexts_of(
    const std::shared_ptr<ApiClient>& client, const std::shared_ptr<Clock>& clock,
    const std::shared_ptr<FiringMonitor>& monitor, const std::shared_ptr<SensorMetrics>& metrics) {
  const auto context = [&](TimerKind kind) {
    return std::make_shared<const TimerContext>(
        TimerContext{.client = client,
                     .clock = clock,
                     .monitor = monitor,
                     .counters = counters_of(metrics, kind)});
  };
  return {context(TimerKind::interval), context(TimerKind::cron), context(TimerKind::datetime)};
}

// The context of the configuration's kind.
const std::shared_ptr<const TimerContext>& context_of(
    const std::array<std::shared_ptr<const TimerContext>, 3>& contexts, const TimerConfig& config) {
  static_assert(std::is_same_v<std::variant_alternative_t<0, TimerConfig::variant>, Interval> &&
                    std::is_same_v<std::variant_alternative_t<1, TimerConfig::variant>, Cron> &&
                    std::is_same_v<std::variant_alternative_t<2, TimerConfig::variant>, DateTime>,
                "TimerConfig's alternatives are in the order of TimerKind");
  static_assert(static_cast<std::size_t>(TimerKind::interval) == 0 &&
                    static_cast<std::size_t>(TimerKind::cron) == 1 &&
                    static_cast<std::size_t>(TimerKind::datetime) == 2,
                "the contexts are in the order of TimerKind");
  return contexts[config.index()];
}

}  // namespace

Result<std::shared_ptr<TimerManager>> TimerManager::create(std::shared_ptr<ApiClient> api_client,
                                                           asio::any_io_executor workers,
                                                           std::shared_ptr<Clock> clock,
                                                           std::shared_ptr<SensorMetrics> metrics,
                                                           std::shared_ptr<CreationRight> right) {
  // Each firing runs on an HTTP loop's thread from its due instant to its answer.
  Result<std::unique_ptr<JobScheduler>> scheduler =
      JobScheduler::create(workers, clock, api_client->lanes());
  if (!scheduler) {
    return std::unexpected(std::move(scheduler.error()));
  }
  if (Result<void> started = (*scheduler)->start(); !started) {
    return std::unexpected(std::move(started.error()));
  }
  return std::make_shared<TimerManager>(std::move(api_client), std::move(*scheduler),
                                        std::move(workers), std::move(clock), std::move(metrics),
                                        std::move(right));
}

TimerManager::TimerManager(std::shared_ptr<ApiClient> api_client,
                           std::unique_ptr<JobScheduler> scheduler, asio::any_io_executor workers,
                           std::shared_ptr<Clock> clock, std::shared_ptr<SensorMetrics> metrics,
                           std::shared_ptr<CreationRight> right)
    : api_client_(std::move(api_client)),
      clock_(std::move(clock)),
      monitor_(std::make_shared<FiringMonitor>(
          std::move(workers), clock_, [client = api_client_] { return client->request_load(); },
          std::move(right))),
      metrics_(std::move(metrics)),
      contexts_(contexts_of(api_client_, clock_, monitor_, metrics_)),
      scheduler_(std::move(scheduler)) {}

Result<TimerManager::GatedJob> TimerManager::make_job(std::int64_t rule_id,
                                                      const TimerConfig& config,
                                                      std::shared_ptr<FiredMark> mark) {
  const std::shared_ptr<const TimerContext>& context = context_of(contexts_, config);
  const auto gated = [](Result<Job> job, TimerParts parts) -> Result<GatedJob> {
    if (!job) {
      return std::unexpected(std::move(job.error()));
    }
    if (parts.catch_up) {
      parts.catch_up->schedule = job->schedule();
    }
    return GatedJob{.job = std::move(*job), .timer = std::move(parts.record)};
  };
  if (const auto* interval = std::get_if<Interval>(&config)) {
    Result<std::uint64_t> seconds = period_seconds(*interval);
    if (!seconds) {
      return std::unexpected(std::move(seconds.error()));
    }
    log::info("Creating interval job for rule {} (interval: {}s)", rule_id, *seconds);
    TimerParts parts =
        make_timer_parts<IntervalFiring>(nullptr, context, rule_id, *seconds, interval->unit);
    std::shared_ptr<const JobCallback> callback = std::move(parts.callback);
    return gated(
        interval_grid_ == IntervalGrid::Epoch
            ? Job::on_grid(*seconds, interval_phase_second(rule_id, *seconds), std::move(callback))
            : Job::repeating(*seconds, std::move(callback)),
        std::move(parts));
  }
  if (const auto* cron = std::get_if<Cron>(&config)) {
    log::info("Creating cron job for rule {} with expression: {}", rule_id, cron->expression);
    TimerParts parts = make_timer_parts<CronFiring>(std::move(mark), context, rule_id,
                                                    cron->expression, cron->timezone);
    std::shared_ptr<const JobCallback> callback = std::move(parts.callback);
    return gated(Job::cron(cron_next_after(*cron, clock_->now()), std::move(callback)),
                 std::move(parts));
  }
  const Instant fire_at = std::get<DateTime>(config).fire_at;
  const Instant now = clock_->now();
  // Within the catch-up window a time that has passed is still owed its firing, which the
  // scheduler then makes at once.
  if (fire_at <= now &&
      !within_catch_up(due_second_of(fire_at), now.unix_seconds(), catch_up_window())) {
    return fail("DateTime timer fire_at must be in the future");
  }
  log::info("Creating one-shot job for rule {} scheduled at {}", rule_id, format_rfc3339(fire_at));
  TimerParts parts = make_timer_parts<OneShotFiring>(std::move(mark), context, rule_id, fire_at);
  std::shared_ptr<const JobCallback> callback = std::move(parts.callback);
  return gated(Job::one_shot(due_second_of(fire_at), std::move(callback)), std::move(parts));
}

asio::awaitable<Result<void>> TimerManager::start_timer(std::int64_t rule_id, TimerConfig config) {
  if (shutting_down()) {
    co_return fail(std::string(SHUT_DOWN_ERROR));
  }
  std::shared_ptr<FiredMark> mark = mark_for_start(rule_id, config);
  co_await stop_timer(rule_id);
  if (log::enabled(log::Level::Info)) {  // the printed form costs more than the rest of a start
    log::info("Starting timer for rule {}: {}", rule_id, to_string(config));
  }
  Result<GatedJob> made = make_job(rule_id, config, std::move(mark));
  if (!made) {
    co_return std::unexpected(std::move(made.error()));
  }
  // The scheduler's lines about a job (missed firings after a clock step) name the rule.
  made->job.set_label({"rule", rule_id});
  made->job.set_lane(lane_of(rule_id));
  Result<JobId> id = scheduler_->add_job(std::move(made->job));
  if (!id) {
    if (shutting_down()) {  // the scheduler stopped under a shutdown that began meanwhile
      co_return fail(std::string(SHUT_DOWN_ERROR));
    }
    co_return std::unexpected(std::move(id.error()));
  }
  made->timer->set_job(*id);
  if (!register_job(rule_id, std::move(made->timer))) {
    co_return fail(std::string(SHUT_DOWN_ERROR));
  }
  log::info("Timer started for rule {} with job UUID {}", rule_id, *id);
  co_return Result<void>();
}

bool TimerManager::register_job(std::int64_t rule_id, Entry started) {
  std::lock_guard lock(registry_mutex_);
  if (monitor_->shutting_down()) {
    // A shutdown (or close) began after this start looked; a shutdown has emptied the
    // registry already. Named now, the job would outlive it, so it goes again. The removal
    // fails only when the scheduler is shut down already, which has dropped the job itself.
    (void)scheduler_->remove_job(started->job());
    started->gate().stop();
    log::debug("Removed job {} of rule {}: the timer manager is shut down", started->job(),
               rule_id);
    return false;
  }
  if (const auto entry = timers_.find(rule_id); entry == timers_.end()) {
    timers_.emplace(rule_id, std::move(started));
  } else {
    // A start of the same rule registered its job between our stop and now: the later
    // start wins, and the job it replaces goes, so no job runs that nothing names.
    remove_replaced(rule_id, std::exchange(entry->second, std::move(started)));
  }
  return true;
}

void TimerManager::remove_replaced(std::int64_t rule_id, const Entry& replaced) {
  replaced->gate().stop();
  if (Result<void> removed = scheduler_->remove_job(replaced->job()); !removed) {
    log::warn("Failed to remove job {} for rule {}: {}", replaced->job(), rule_id,
              removed.error().message());
  } else {
    log::debug("Removed job {} of rule {}, replaced by a concurrent start", replaced->job(),
               rule_id);
  }
}

asio::awaitable<void> TimerManager::stop_timer(std::int64_t rule_id) {
  Entry stopped;
  {
    std::lock_guard lock(registry_mutex_);
    const auto entry = timers_.find(rule_id);
    if (entry == timers_.end()) {
      log::debug("No timer found for rule {}", rule_id);
      co_return;
    }
    stopped = std::move(entry->second);
    const JobId job_id = stopped->job();
    timers_.erase(entry);
    if (Result<void> removed = scheduler_->remove_job(job_id); !removed) {
      log::warn("Failed to remove job {} for rule {}: {}", job_id, rule_id,
                removed.error().message());
    } else {
      log::info("Stopped timer for rule {}", rule_id);
    }
  }
  // After the removal, so that a firing the scheduler was starting meanwhile is called off too.
  stopped->gate().stop();
}

asio::awaitable<void> TimerManager::shutdown() {
  log::info("Shutting down timer manager");
  std::vector<Entry> stopped;
  {
    std::lock_guard lock(registry_mutex_);
    monitor_->begin_shutdown();
    const std::size_t count = timers_.size();
    stopped.reserve(count);
    for (const auto& [rule_id, entry] : timers_) {
      stopped.push_back(entry);
      if (Result<void> removed = scheduler_->remove_job(entry->job()); !removed) {
        log::warn("Failed to remove job {} for rule {}: {}", entry->job(), rule_id,
                  removed.error().message());
      } else {
        log::debug("Stopped timer for rule {}", rule_id);
      }
    }
    timers_.clear();
    log::info("Stopped {} timers", count);
  }
  // Whatever waits for its turn is withdrawn before the cancellation below ends what is on
  // the wire: a turn freed by that cancellation would otherwise go to a waiting creation whose
  // own cancellation had not come yet, putting it on the wire only to cut it off. Begun
  // above, the shutdown counts these withdrawals as its drops.
  for (const Entry& timer : stopped) {
    timer->gate().stop();
  }
  // The firings end here, the creations they had under way counted as dropped.
  co_await scheduler_->shutdown();
  co_await monitor_->stop();
  if (!drops_reported_.exchange(true)) {
    const FiringMonitor::Drops drops = monitor_->drops();
    log::info(
        "Dropped {} waiting event creations at shutdown; {} were already sent and may have been "
        "created",
        drops.waiting, drops.sent);
  }
}

asio::awaitable<void> TimerManager::close() {
  {
    std::lock_guard lock(registry_mutex_);
    monitor_->begin_shutdown();
  }
  co_await scheduler_->shutdown();
  co_await monitor_->stop();
}

bool TimerManager::shutting_down() const {
  return monitor_->shutting_down();
}

std::size_t TimerManager::timer_count() const {
  std::lock_guard lock(registry_mutex_);
  return timers_.size();
}

std::optional<JobId> TimerManager::job_of(std::int64_t rule_id) const {
  std::lock_guard lock(registry_mutex_);
  const auto entry = timers_.find(rule_id);
  return entry == timers_.end() ? std::nullopt : std::optional<JobId>(entry->second->job());
}

std::unordered_map<std::int64_t, TimerConfig> TimerManager::snapshot() const {
  std::unordered_map<std::int64_t, TimerConfig> running;
  std::lock_guard lock(registry_mutex_);
  running.reserve(timers_.size());
  for (const auto& [rule_id, entry] : timers_) {
    running.emplace(rule_id, entry->config());
  }
  return running;
}

}  // namespace ondrel
