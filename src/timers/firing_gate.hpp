#pragma once

#include <memory>

#include "platform/http/ticket.hpp"
#include "platform/runtime/tiny_lock.hpp"
#include "timers/weak_tickets.hpp"

// A job's say over its firings. One firing of the job at a time holds its waiting place: the
// one that waits for its turn to go on the wire, or pauses before a retry and waits for the
// retry's turn. A firing that comes due while the place is held is skipped, and a retry that
// would need it while another firing holds it is not made, so however slow the platform, each
// job has at most one creation waiting for it; firings on the wire may overlap. Once the job
// is stopped no firing gets through, and the creations it has under way are withdrawn:
// whatever of them still waits for its turn is called off, a request already on the wire goes
// on.
//
// Safe from any thread: firings enter on the scheduler's loop and leave on the HTTP engine's
// threads, while a stop comes from whoever stops the timer. Not movable: the turns of its
// firings point at it.
namespace ondrel {

class FiringGate {
 public:
  enum class Entry { admitted, skipped, stopped };

  FiringGate() = default;
  FiringGate(const FiringGate&) = delete;
  FiringGate& operator=(const FiringGate&) = delete;

  // A firing of the job has come due.
  Entry enter();
  // The firing holding the place has gone on the wire, or has ended: the next one may be
  // admitted.
  void left();
  // A firing back from the wire is to be retried: it takes the place again, unless another
  // firing of the job holds it. A stopped job grants it, as the retry is called off before it
  // is sent.
  bool reenter();

  // Idempotent; withdraws the tickets tracked now.
  void stop();
  bool stopped() const;

  // The ticket of a creation of the job under way, withdrawn by stop(), or at once when the
  // job is stopped already; forgotten again when the creation ends.
  void track(const std::shared_ptr<http::Ticket>& ticket);
  void forget(const http::Ticket& ticket);

 private:
  // A few at most: the creations of one job under way at once.
  WeakTickets tickets_;
  // Guards the flags and the tickets, for moments: one byte of each of a million gates, and
  // none shared with another gate, whose firings may run on another thread.
  mutable TinyLock lock_;
  bool waiting_ = false;
  bool stopped_ = false;
};

}  // namespace ondrel
