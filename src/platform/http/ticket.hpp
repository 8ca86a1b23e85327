#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// The requests of one piece of work (an operation and its retries) on their way through the
// engine. They share one deadline, one request time-out after the first of them was sent, so
// that their waits for a turn count against it; the sender hears when each of them is about to
// go on the wire, and may hold it back at that last moment, and can call off whichever still
// waits.
namespace ondrel::http {

namespace detail {
class Loop;
class Transfer;
}  // namespace detail

class Ticket {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Runs on an engine thread just before each request with the ticket goes on the wire, and
  // gives whether it may go: one held back ends unsent, as withdrawn, and so does every later
  // request with the ticket. It must be quick and must not call into the engine.
  using OnWire = std::function<bool()>;

  explicit Ticket(OnWire on_wire = nullptr) : on_wire_(std::move(on_wire)) {}
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;

  // From any thread: the request with this ticket that waits for its turn ends at once with
  // the error "Request withdrawn", and so does every later one sent with it; a request already
  // on the wire goes on. Idempotent. Meant for requests sent one after another: of several
  // waiting at once, the latest ends at once and the others when their turn comes.
  void withdraw();
  bool withdrawn() const;

  // Until the shared deadline; none before the first request was sent, zero once past it.
  std::optional<std::chrono::steady_clock::duration> time_left() const;

 private:
  friend class detail::Loop;

  // The loop's side. Called as a request with the ticket is handed to `loop`: the first one
  // fixes the deadline at `now + timeout`. Gives the deadline, or none once withdrawn.
  std::optional<TimePoint> bind(std::weak_ptr<detail::Loop> loop,
                                std::weak_ptr<detail::Transfer> transfer, TimePoint now,
                                std::chrono::steady_clock::duration timeout);
  // At the request's turn: false once withdrawn, or when the sender holds the request back
  // (which withdraws the ticket); otherwise true.
  bool take_turn();

  const OnWire on_wire_;
  mutable std::mutex mutex_;
  bool withdrawn_ = false;
  std::optional<TimePoint> deadline_;
  // Where the latest request with the ticket went, so a withdrawal can reach it.
  std::weak_ptr<detail::Loop> loop_;
  std::weak_ptr<detail::Transfer> transfer_;
};

}  // namespace ondrel::http
