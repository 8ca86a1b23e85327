#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "api/client.hpp"
#include "api/records.hpp"
#include "platform/error.hpp"
#include "platform/http/ticket.hpp"
#include "timers/firing_gate.hpp"
#include "timers/firing_monitor.hpp"
#include "timers/timer_context.hpp"

// One admitted firing's way to its event. The firing holds its job's waiting place (see
// timers/firing_gate.hpp) while an attempt of its creation waits for its turn: from its
// admission until its first request goes on the wire, and again from the moment a failed
// attempt is to be retried, through the pause, until the retry goes on the wire. On the wire
// it holds nothing, so the job's next firing may be admitted and wait meanwhile; a retry
// that finds the place so taken is not made, and the creation ends with the failure it had.
// Whatever happens, the place is let go once the creation ends. The creation travels on a
// ticket that a stop of the job withdraws, and carries the firing's idempotency key (see
// event_key in api/records.hpp) on every attempt. Each attempt asks the monitor, just before
// it goes on the wire, whether the instance still creates events: one held back ends the
// creation, counted as a standby's firing, not as failed.
namespace ondrel {

class FiringTurn {
 public:
  // A turn that holds nothing back, for a firing called outside a timer manager.
  FiringTurn() = default;
  // The turn of the rule's firing due at `due_second` (Unix seconds), whose key it makes,
  // counted on the context's counters and let through by its monitor.
  FiringTurn(std::shared_ptr<FiringGate> gate, std::shared_ptr<const TimerContext> context,
             std::int64_t rule_id, std::int64_t due_second);
  // A turn whose work was dropped unrun frees the gate all the same, and counts as dropped
  // unless its job was stopped: a task cancelled before it ran ends at its first wait.
  ~FiringTurn();
  FiringTurn(FiringTurn&&) noexcept = default;
  // Assigning over a turn would drop its hold on its gate unreleased.
  FiringTurn& operator=(FiringTurn&&) = delete;
  FiringTurn(const FiringTurn&) = delete;
  FiringTurn& operator=(const FiringTurn&) = delete;

  // Creates the event with the client's retry, keyed by the request's trigger, the rule and
  // the due second when the turn belongs to a job. A creation called off by a shutdown counts
  // as dropped; one called off because its job was stopped does not; neither counts as failed.
  asio::awaitable<Result<std::int64_t>> create_event(ApiClient& client, CreateEventRequest request);

 private:
  struct Waiting;
  void end();
  // Whether a creation called off now was cut short by the service stopping.
  bool dropped_by_shutdown() const;

  std::shared_ptr<FiringGate> gate_;
  std::shared_ptr<const TimerContext> context_;
  // Holds the ticket too, which frees the gate from an engine thread; ticket_ points into it.
  std::shared_ptr<Waiting> waiting_;
  std::shared_ptr<http::Ticket> ticket_;
  std::int64_t rule_id_ = 0;
  std::int64_t due_second_ = 0;
  bool created_ = false;
};

// What a job does when it comes due at `due_second`: a turn for its firing, or none when the
// firing is skipped (the context's monitor counts it) or the job is stopped.
std::optional<FiringTurn> admit_firing(const std::shared_ptr<FiringGate>& gate,
                                       const std::shared_ptr<const TimerContext>& context,
                                       std::int64_t rule_id, std::int64_t due_second);

}  // namespace ondrel
