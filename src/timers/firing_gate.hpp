#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "metrics/metrics.hpp"
#include "platform/http/ticket.hpp"

// A job's say over its firings. A firing that comes due while the job's previous one still
// waits for its turn to go on the wire is skipped, so however slow the platform, each job has
// at most one firing waiting for it; firings on the wire may overlap. Once the job is stopped
// no firing gets through, and the creations it has under way are withdrawn: whatever of them
// still waits for its turn is called off, a request already on the wire goes on.
//
// Safe from any thread: firings enter on the scheduler's loop and leave on the HTTP engine's
// threads, while a stop comes from whoever stops the timer.
namespace ondrel {

class FiringGate {
 public:
  enum class Entry { admitted, skipped, stopped };

  FiringGate() = default;
  // The job's firings are counted on `counters` (its kind's), which the gate keeps alive.
  explicit FiringGate(std::shared_ptr<const FiringCounters> counters)
      : counters_(std::move(counters)) {}

  // A firing of the job has come due.
  Entry enter();
  // The admitted firing has gone on the wire, or has ended without getting there: the next
  // one may be admitted.
  void left();

  // Idempotent; withdraws the tickets tracked now.
  void stop();
  bool stopped() const;

  // The ticket of a creation of the job under way, withdrawn by stop(), or at once when the
  // job is stopped already; forgotten again when the creation ends.
  void track(const std::shared_ptr<http::Ticket>& ticket);
  void forget(const http::Ticket& ticket);

  // None when the firings are not counted.
  const FiringCounters* counters() const noexcept { return counters_.get(); }

 private:
  const std::shared_ptr<const FiringCounters> counters_;
  mutable std::mutex mutex_;
  bool waiting_ = false;
  bool stopped_ = false;
  // A few at most: the creations of one job under way at once.
  std::vector<std::weak_ptr<http::Ticket>> tickets_;
};

}  // namespace ondrel
