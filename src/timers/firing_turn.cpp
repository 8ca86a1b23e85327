/*
 * Takes a due firing through its job's gate and on to the creation of its event. admit_firing asks
 * the monitor, then the gate, and hands out a turn only on admission. The gate is let go by the
 * ticket's callback or by end(), whichever comes first, so end() may run more than once.
 */
#include "timers/firing_turn.hpp"

#include <atomic>
#include <utility>

namespace ondrel {

// The admitted firing's hold on the gate, let go once, from whichever side gets there first.
struct FiringTurn::Waiting {
  explicit Waiting(std::shared_ptr<FiringGate> gate) : gate(std::move(gate)) {}

  void leave() {
    // The exchange lets one caller through, so a late second call cannot clear the wait of the
    // next firing, admitted in the meantime.
    if (held.exchange(false)) {
      gate->left();
    }
  }

  const std::shared_ptr<FiringGate> gate;
  std::atomic<bool> held = true;
};

FiringTurn::FiringTurn(std::shared_ptr<FiringGate> gate, std::shared_ptr<FiringMonitor> monitor)
    : gate_(std::move(gate)),
      monitor_(std::move(monitor)),
      waiting_(std::make_shared<Waiting>(gate_)),
      ticket_(std::make_shared<http::Ticket>([waiting = waiting_] { waiting->leave(); })) {
  gate_->track(ticket_);
}

FiringTurn::~FiringTurn() {
  // A moved-from turn has no monitor, gate or ticket left, so its destructor counts and frees
  // nothing.
  if (!created_ && dropped_by_shutdown()) {
    monitor_->dropped();
  }
  end();
}

bool FiringTurn::dropped_by_shutdown() const {
  // The shutdown flag is asked first because a shutdown withdraws through the gates too. With
  // neither a shutdown nor a stopped gate, the task itself was cancelled, which counts as dropped
  // as well.
  return monitor_ && (monitor_->shutting_down() || !(gate_ && gate_->stopped()));
}

void FiringTurn::end() {
  if (waiting_) {
    waiting_->leave();
  }
  if (gate_ && ticket_) {
    gate_->forget(*ticket_);
  }
}

asio::awaitable<Result<std::int64_t>> FiringTurn::create_event(ApiClient& client,
                                                               CreateEventRequest request) {
  Result<std::int64_t> outcome =
      co_await client.create_event_with_retry(std::move(request), ticket_);
  // Keeps the destructor from counting the same drop again.
  created_ = true;
  end();
  const bool cancelled = !outcome && is_cancellation(outcome.error());
  if (cancelled && dropped_by_shutdown()) {
    monitor_->dropped();
  }
  const FiringCounters* counters = gate_ ? gate_->counters() : nullptr;
  // A cancelled creation counts as neither created nor failed.
  if (counters != nullptr && !cancelled) {
    count(outcome ? counters->created : counters->failed);
  }
  co_return outcome;
}

std::optional<FiringTurn> admit_firing(const std::shared_ptr<FiringGate>& gate,
                                       const std::shared_ptr<FiringMonitor>& monitor,
                                       std::int64_t rule_id) {
  // A standby's firing leaves the gate alone: it is no turn taken.
  if (!monitor->creating()) {
    if (const FiringCounters* counters = gate->counters()) {
      count(counters->standby);
    }
    return std::nullopt;
  }
  switch (gate->enter()) {
    case FiringGate::Entry::admitted:
      return FiringTurn(gate, monitor);
    case FiringGate::Entry::skipped:
      monitor->skipped(rule_id);
      if (const FiringCounters* counters = gate->counters()) {
        count(counters->skipped);
      }
      return std::nullopt;
    case FiringGate::Entry::stopped:
      break;
  }
  return std::nullopt;
}

}  // namespace ondrel
