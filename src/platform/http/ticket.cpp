/*
 * Guards one ticket's state with a mutex that is never held while the loop or the sender's
 * callback runs. `bind` records a request and `take_turn` decides at its turn; both refuse once
 * `withdrawn_` is set, and nothing here resets it.
 */
#include "platform/http/ticket.hpp"

#include <algorithm>

#include "platform/http/loop.hpp"

namespace ondrel::http {

void Ticket::withdraw() {
  std::weak_ptr<detail::Loop> loop;
  std::weak_ptr<detail::Transfer> transfer;
  {
    std::lock_guard lock(mutex_);
    if (withdrawn_) {
      return;
    }
    withdrawn_ = true;
    // Both stay empty if no request was bound yet; the flag alone then makes a later `bind`
    // refuse.
    loop = loop_;
    transfer = transfer_;
  }
  // Outside the lock: the loop takes its own.
  if (auto bound = loop.lock()) {
    bound->withdraw(std::move(transfer));
  }
}

bool Ticket::withdrawn() const {
  std::lock_guard lock(mutex_);
  return withdrawn_;
}

std::optional<std::chrono::steady_clock::duration> Ticket::time_left() const {
  std::lock_guard lock(mutex_);
  if (!deadline_) {
    return std::nullopt;
  }
  return std::max(*deadline_ - std::chrono::steady_clock::now(),
                  std::chrono::steady_clock::duration::zero());
}

std::optional<Ticket::TimePoint> Ticket::bind(std::weak_ptr<detail::Loop> loop,
                                              std::weak_ptr<detail::Transfer> transfer,
                                              TimePoint now,
                                              std::chrono::steady_clock::duration timeout) {
  std::lock_guard lock(mutex_);
  if (withdrawn_) {
    return std::nullopt;
  }
  // Later requests keep the first deadline: with a 30 s timeout, one bound 20 s after the first
  // has 10 s left.
  if (!deadline_) {
    deadline_ = now + timeout;
  }
  loop_ = std::move(loop);
  transfer_ = std::move(transfer);
  return deadline_;
}

bool Ticket::take_turn() {
  {
    std::lock_guard lock(mutex_);
    if (withdrawn_) {
      return false;
    }
  }
  // Called unlocked, so the callback may use this ticket without deadlocking on the non-recursive
  // mutex.
  if (!on_wire_ || on_wire_()) {
    return true;
  }
  // Nothing to reach in the loop: the request is ending unsent there.
  std::lock_guard lock(mutex_);
  withdrawn_ = true;
  return false;
}

}  // namespace ondrel::http
