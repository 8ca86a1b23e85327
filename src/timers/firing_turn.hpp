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

// One admitted firing's way to its event. Its creation travels on a ticket that frees the
// job's gate as soon as the first request goes on the wire (or once the creation ends without
// one), and that a stop of the job withdraws.
namespace ondrel {

class FiringTurn {
 public:
  // A turn that holds nothing back, for a firing called outside a timer manager.
  FiringTurn() = default;
  FiringTurn(std::shared_ptr<FiringGate> gate, std::shared_ptr<FiringMonitor> monitor);
  // A turn whose work was dropped unrun frees the gate all the same, and counts as dropped
  // unless its job was stopped: a task cancelled before it ran ends at its first wait.
  ~FiringTurn();
  FiringTurn(FiringTurn&&) noexcept = default;
  // Assigning over a turn would drop its hold on its gate unreleased.
  FiringTurn& operator=(FiringTurn&&) = delete;
  FiringTurn(const FiringTurn&) = delete;
  FiringTurn& operator=(const FiringTurn&) = delete;

  // Creates the event with the client's retry. A creation called off by a shutdown counts as
  // dropped; one called off because its job was stopped does not.
  asio::awaitable<Result<std::int64_t>> create_event(ApiClient& client, CreateEventRequest request);

 private:
  struct Waiting;
  void end();
  // Whether a creation called off now was cut short by the service stopping.
  bool dropped_by_shutdown() const;

  std::shared_ptr<FiringGate> gate_;
  std::shared_ptr<FiringMonitor> monitor_;
  // Shared with the ticket, which frees the gate from an engine thread.
  std::shared_ptr<Waiting> waiting_;
  std::shared_ptr<http::Ticket> ticket_;
  bool created_ = false;
};

// What a job does when it comes due: a turn for its firing, or none when the firing is skipped
// (the monitor counts it) or the job is stopped.
std::optional<FiringTurn> admit_firing(const std::shared_ptr<FiringGate>& gate,
                                       const std::shared_ptr<FiringMonitor>& monitor,
                                       std::int64_t rule_id);

}  // namespace ondrel
