#include "timers/firing_turn.hpp"

#include <atomic>
#include <functional>
#include <utility>

#include "platform/log.hpp"

namespace ondrel {

// The firing's hold on the gate's waiting place, and the ticket its attempts travel on, in one
// allocation: the ticket's word at each attempt's turn needs nothing but this. The place is
// let go once per hold, from whichever side gets there first (the ticket on an engine thread,
// or the creation's end): a second word of leaving must not free the place that the job's
// next firing holds by then.
struct FiringTurn::Waiting {
  Waiting(std::shared_ptr<FiringGate> gate, std::shared_ptr<FiringMonitor> monitor)
      : gate(std::move(gate)), monitor(std::move(monitor)), ticket([this] { return on_wire(); }) {}
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

  // Asked as late as can be: a lease lost while the attempt waited for its turn, or paused
  // before a retry, must keep it off the wire.
  bool on_wire() {
    if (monitor && !monitor->creating()) {
      fenced.store(true);
      return false;
    }
    went_on_wire.store(true);
    leave();
    return true;
  }

  void leave() {
    // The exchange lets one caller through, so a late second call cannot clear the wait of the
    // next firing, admitted in the meantime.
    if (held.exchange(false)) {
      gate->left();
    }
  }

  // Before a retry, on the creation's executor: nothing of this firing is on the wire then, so
  // no leave() runs meanwhile. An attempt that never got its turn still holds the place.
  bool retake() {
    if (held.load()) {
      return true;
    }
    if (!gate->reenter()) {
      return false;
    }
    held.store(true);
    return true;
  }

  FiringMonitor::Sent sent() const {
    return went_on_wire.load() ? FiringMonitor::Sent::once_or_more : FiringMonitor::Sent::never;
  }

  const std::shared_ptr<FiringGate> gate;
  const std::shared_ptr<FiringMonitor> monitor;
  std::atomic<bool> held = true;
  // An attempt was held back at its turn: the instance had lost the right to create.
  std::atomic<bool> fenced = false;
  // An attempt went on the wire: the platform may have the event, whatever came of it.
  std::atomic<bool> went_on_wire = false;
  http::Ticket ticket;
};

FiringTurn::FiringTurn(std::shared_ptr<FiringGate> gate,
                       std::shared_ptr<const TimerContext> context, std::int64_t rule_id,
                       std::int64_t due_second)
    : gate_(std::move(gate)),
      context_(std::move(context)),
      waiting_(std::make_shared<Waiting>(gate_, context_ ? context_->monitor : nullptr)),
      // Shares the hold's allocation, and keeps it alive wherever the engine keeps the ticket.
      ticket_(waiting_, &waiting_->ticket),
      rule_id_(rule_id),
      due_second_(due_second) {
  gate_->track(ticket_);
}

FiringTurn::~FiringTurn() {
  if (!created_ && dropped_by_shutdown()) {
    context_->monitor->dropped(waiting_ ? waiting_->sent() : FiringMonitor::Sent::never);
  }
  end();
}

bool FiringTurn::dropped_by_shutdown() const {
  return context_ && context_->monitor &&
         (context_->monitor->shutting_down() || !(gate_ && gate_->stopped()));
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
  std::function<bool()> may_retry;
  if (gate_) {
    request.idempotency_key = event_key(request.trigger_ref, rule_id_, due_second_);
    // The hold outlives the creation's attempts, which this turn awaits.
    may_retry = [waiting = waiting_.get(), rule_id = rule_id_] {
      if (waiting->retake()) {
        return true;
      }
      log::warn("Event creation for rule {} not retried: the rule's next firing waits for its turn",
                rule_id);
      return false;
    };
  }
  Result<std::int64_t> outcome =
      co_await client.create_event_with_retry(std::move(request), ticket_, std::move(may_retry));
  created_ = true;
  end();
  const FiringCounters* counters = context_ ? context_->counters.get() : nullptr;
  if (!outcome && waiting_ && waiting_->fenced.load()) {
    if (counters != nullptr) {
      count(counters->standby);
    }
    co_return outcome;
  }
  const bool cancelled = !outcome && is_cancellation(outcome.error());
  if (cancelled && dropped_by_shutdown()) {
    context_->monitor->dropped(waiting_ ? waiting_->sent() : FiringMonitor::Sent::never);
  }
  if (counters != nullptr && !cancelled) {
    count(outcome ? counters->created : counters->failed);
  }
  co_return outcome;
}

std::optional<FiringTurn> admit_firing(const std::shared_ptr<FiringGate>& gate,
                                       const std::shared_ptr<const TimerContext>& context,
                                       std::int64_t rule_id, std::int64_t due_second) {
  FiringMonitor& monitor = *context->monitor;
  const FiringCounters* counters = context->counters.get();
  // A standby's firing leaves the gate alone: it is no turn taken.
  if (!monitor.creating()) {
    if (counters != nullptr) {
      count(counters->standby);
    }
    return std::nullopt;
  }
  switch (gate->enter()) {
    case FiringGate::Entry::admitted:
      return FiringTurn(gate, context, rule_id, due_second);
    case FiringGate::Entry::skipped:
      monitor.skipped(rule_id);
      if (counters != nullptr) {
        count(counters->skipped);
      }
      return std::nullopt;
    case FiringGate::Entry::stopped:
      break;
  }
  return std::nullopt;
}

}  // namespace ondrel
