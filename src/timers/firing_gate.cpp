/*
 * Keeps a job's waiting place, its stop flag and its weak tickets under one lock. The place
 * records no holder, so left() is for the firing that was admitted: called after a skipped
 * enter(), it would free another firing's place.
 */
#include "timers/firing_gate.hpp"

namespace ondrel {

FiringGate::Entry FiringGate::enter() {
  std::lock_guard lock(lock_);
  if (stopped_) {
    return Entry::stopped;
  }
  if (waiting_) {
    return Entry::skipped;
  }
  waiting_ = true;
  return Entry::admitted;
}

void FiringGate::left() {
  std::lock_guard lock(lock_);
  waiting_ = false;
}

bool FiringGate::reenter() {
  std::lock_guard lock(lock_);
  if (stopped_) {
    return true;
  }
  if (waiting_) {
    return false;
  }
  waiting_ = true;
  return true;
}

void FiringGate::stop() {
  WeakTickets to_withdraw;
  {
    std::lock_guard lock(lock_);
    stopped_ = true;
    // Taking the list in the same locked step that sets the flag leaves a second stop() nothing to
    // withdraw.
    to_withdraw.swap(tickets_);
  }
  // Outside the lock: a withdrawal reaches into the engine.
  for (const auto& weak : to_withdraw) {
    if (auto ticket = weak.lock()) {
      ticket->withdraw();
    }
  }
}

bool FiringGate::stopped() const {
  std::lock_guard lock(lock_);
  return stopped_;
}

void FiringGate::track(const std::shared_ptr<http::Ticket>& ticket) {
  {
    std::lock_guard lock(lock_);
    // Flag and list are read under one lock, so a ticket racing stop() is either in the list it
    // takes or withdrawn below.
    if (!stopped_) {
      tickets_.erase_if([](const auto& weak) { return weak.expired(); });
      tickets_.push_back(ticket);
      return;
    }
  }
  ticket->withdraw();
}

void FiringGate::forget(const http::Ticket& ticket) {
  std::lock_guard lock(lock_);
  tickets_.erase_if([&](const auto& weak) {
    const auto held = weak.lock();
    return !held || held.get() == &ticket;
  });
}

}  // namespace ondrel
