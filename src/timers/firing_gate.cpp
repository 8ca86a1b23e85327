#include "timers/firing_gate.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace ondrel {
namespace {

// A gate guards two flags and a short vector for moments, yet a lock of its own (a pthread
// mutex, 40 B) was close to half of it, in every one of a million idle timers. So gates share
// a fixed set of locks, picked by the gate's address: two gates on one lock wait for each other
// only for as long as those moments, and no lock is held while another is taken. Each lock
// has a cache line of its own, so that gates on neighbouring locks do not contend either.
struct alignas(64) SharedLock {
  std::mutex mutex;
};
constexpr unsigned kLockBits = 8;
constinit std::array<SharedLock, std::size_t{1} << kLockBits> shared_locks;

}  // namespace

std::mutex& FiringGate::mutex() const noexcept {
  // Fibonacci hashing: the high bits of the product mix every bit of the address, where the
  // low bits alone would follow the allocator's alignment.
  const auto address = reinterpret_cast<std::uintptr_t>(this);
  const std::uint64_t mixed = static_cast<std::uint64_t>(address) * 0x9E3779B97F4A7C15ULL;
  return shared_locks[mixed >> (64 - kLockBits)].mutex;
}

FiringGate::Entry FiringGate::enter() {
  std::lock_guard lock(mutex());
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
  std::lock_guard lock(mutex());
  waiting_ = false;
}

bool FiringGate::reenter() {
  std::lock_guard lock(mutex());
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
  std::vector<std::weak_ptr<http::Ticket>> to_withdraw;
  {
    std::lock_guard lock(mutex());
    stopped_ = true;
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
  std::lock_guard lock(mutex());
  return stopped_;
}

void FiringGate::track(const std::shared_ptr<http::Ticket>& ticket) {
  {
    std::lock_guard lock(mutex());
    if (!stopped_) {
      std::erase_if(tickets_, [](const auto& weak) { return weak.expired(); });
      tickets_.push_back(ticket);
      return;
    }
  }
  ticket->withdraw();
}

void FiringGate::forget(const http::Ticket& ticket) {
  std::lock_guard lock(mutex());
  std::erase_if(tickets_, [&](const auto& weak) {
    const auto held = weak.lock();
    return !held || held.get() == &ticket;
  });
}

}  // namespace ondrel
