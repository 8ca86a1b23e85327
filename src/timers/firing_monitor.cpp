/*
 * Folds a burst of skipped firings into one delayed warning. The skip that opens a tally spawns a
 * task that sleeps for REPORT_PERIOD, then takes the tally and logs its totals; skips in between
 * only add to it. The mutex covers just the tally and its clock reading, never the spawning or
 * logging.
 */
#include "timers/firing_monitor.hpp"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <utility>

#include "platform/log.hpp"

namespace ondrel {

FiringMonitor::FiringMonitor(asio::any_io_executor executor, std::shared_ptr<Clock> clock,
                             LoadReading load, std::shared_ptr<CreationRight> right)
    : clock_(std::move(clock)),
      load_(std::move(load)),
      right_(std::move(right)),
      reports_(std::move(executor)) {}

void FiringMonitor::skipped(std::int64_t rule_id) {
  bool first;
  {
    std::lock_guard lock(mutex_);
    first = tally_.add(rule_id, clock_->steady_now());
  }
  if (first) {
    reports_.spawn("report of skipped firings", report_later(shared_from_this()));
  }
}

asio::awaitable<Result<void>> FiringMonitor::report_later(std::shared_ptr<FiringMonitor> self) {
  // A cancelled sleep writes nothing, so stop() need not wait out the period.
  if (co_await self->clock_->sleep_for(REPORT_PERIOD) != Wake::cancelled) {
    self->report();
  }
  co_return Result<void>();
}

void FiringMonitor::report() {
  std::optional<SkipTally::Summary> summary;
  {
    std::lock_guard lock(mutex_);
    summary = tally_.take(clock_->steady_now());
  }
  // Nothing was tallied, so there is no line to write.
  if (!summary) {
    return;
  }
  const http::Load load = load_ ? load_() : http::Load{};
  // The span is rounded to the nearest second: 9.6 s prints as 10.
  log::warn(
      "Skipped {} firings of {} rules in the last {} s: the platform is not keeping up ({} "
      "requests in flight, {} waiting)",
      summary->firings, summary->rules,
      std::chrono::round<std::chrono::seconds>(summary->span).count(), load.in_flight,
      load.waiting);
}

asio::awaitable<void> FiringMonitor::stop() {
  // Stopping comes first, or the wait below could last until a pending report's sleep ends.
  reports_.stop();
  // A task group's waiter must be serialised with the wake-up, which a bare worker pool does
  // not do, so the wait runs on a strand of its own.
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, reports_.wait(), asio::use_awaitable);
}

}  // namespace ondrel
