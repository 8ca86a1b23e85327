#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/error.hpp"
#include "platform/http/engine.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/task_group.hpp"
#include "timers/creation_right.hpp"
#include "timers/skip_tally.hpp"

// What the firings of one timer manager share: whether they create events at all (the
// instance's right, the lease's in a group), the firings skipped because the platform does not keep
// up, reported in one WARN line at most every REPORT_PERIOD, and the event creations that a
// shutdown cut short.
namespace ondrel {

class FiringMonitor : public std::enable_shared_from_this<FiringMonitor> {
 public:
  static constexpr std::chrono::seconds REPORT_PERIOD{10};
  // What the HTTP engine has under way, for the report.
  using LoadReading = std::function<http::Load()>;

  // Reports wait on `clock` and run on `executor`. Without a right every firing creates its
  // event.
  FiringMonitor(asio::any_io_executor executor, std::shared_ptr<Clock> clock, LoadReading load,
                std::shared_ptr<CreationRight> right = nullptr);

  // Whether a firing that comes due now creates its event, and whether an attempt of its
  // creation may go on the wire now. Safe from any thread.
  bool creating() const noexcept { return right_ == nullptr || right_->creating(); }

  // A firing of the rule was skipped. The first one since the last report has the next report
  // written REPORT_PERIOD later, covering every skip until then. Safe from any thread.
  void skipped(std::int64_t rule_id);

  // The manager's shutdown (or close) has begun: creations its gates withdraw from now on are
  // dropped by the shutdown, not called off by a stop of their timer.
  void begin_shutdown() noexcept { shutting_down_.store(true, std::memory_order_release); }
  bool shutting_down() const noexcept { return shutting_down_.load(std::memory_order_acquire); }

  // A creation ended by the cancellation of a shutdown: one that never went on the wire, or
  // one with an attempt sent, which the platform may have received and acted on. Safe from any
  // thread.
  enum class Sent { never, once_or_more };
  void dropped(Sent sent) noexcept {
    (sent == Sent::never ? dropped_waiting_ : dropped_sent_)
        .fetch_add(1, std::memory_order_relaxed);
  }
  struct Drops {
    std::uint64_t waiting = 0;
    std::uint64_t sent = 0;
  };
  Drops drops() const noexcept {
    return {.waiting = dropped_waiting_.load(std::memory_order_relaxed),
            .sent = dropped_sent_.load(std::memory_order_relaxed)};
  }

  // Ends a pending report without writing it; skips afterwards are counted, never reported.
  asio::awaitable<void> stop();

 private:
  // The task holds the monitor until its wait is over.
  static asio::awaitable<Result<void>> report_later(std::shared_ptr<FiringMonitor> self);
  void report();

  const std::shared_ptr<Clock> clock_;
  const LoadReading load_;
  const std::shared_ptr<CreationRight> right_;
  std::mutex mutex_;
  SkipTally tally_;
  std::atomic<std::uint64_t> dropped_waiting_ = 0;
  std::atomic<std::uint64_t> dropped_sent_ = 0;
  std::atomic<bool> shutting_down_ = false;
  TaskGroup reports_;
};

}  // namespace ondrel
