#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/runtime/clock.hpp"
#include "timers/creation_right.hpp"

// Whether this instance's firings create events, in a group: only while the instance holds
// the group's lease for its shard and can prove it. The lease lives as long as one broker
// connection, and the connection is only known to live while the broker is heard on it, so
// the holder stops creating once the broker has been silent for longer than the fence (the
// heartbeat agreed on that connection), before the broker, which waits longer, could give the
// lease to another.
//
// What was heard proves nothing when this process was not running to hear it: a process
// stopped (SIGSTOP, a stalled VM) finds, when it runs again, the broker's frames and even its
// reset waiting on the socket, all read "now". So the activity also watches that the process
// keeps running: ticks (the lease keeper's) and every question about the right note the time,
// and a gap longer than the fence between two of them is a thaw. After a thaw nothing is
// created until an exchange with the broker begun after it has completed on the held
// connection (confirm()).
//
// Read by every firing, from any thread: a few atomic loads and a steady clock reading.
namespace ondrel {

class Activity final : public CreationRight {
 public:
  // What one lease attempt's connection heard: the steady time, in nanoseconds since the
  // steady clock's epoch, of the latest data read from the broker on it. Each attempt has its
  // own, so a refused attempt's connection proves nothing for a later one.
  using HeardAt = std::atomic<std::int64_t>;

  // Creating nothing until hold() is called. `fence` bounds the gap that counts as a thaw
  // until a connection's own heartbeat is known.
  Activity(std::shared_ptr<const Clock> clock, std::chrono::nanoseconds fence);

  // Holds the lease, the broker heard within the fence, and no thaw since the latest
  // exchange that vouches for the lease.
  bool creating() noexcept override;

  // The lease was acquired on the connection whose attempt began at `begun` and which tells
  // `heard`; the connection's agreed heartbeat is the fence from now on. The attempt's own
  // exchange vouches for the lease, unless a thaw came after it began.
  void hold(std::shared_ptr<const HeardAt> heard, std::chrono::nanoseconds fence,
            Clock::SteadyTime begun) noexcept;
  // The lease is gone, or about to be given up.
  void release() noexcept;
  bool holding() const noexcept;

  // The process is running now. Gives whether it was not for longer than the fence before.
  bool seen_running() noexcept;
  // A thaw came after the latest exchange that vouches for the lease.
  bool unconfirmed() const noexcept;
  // Whether the held connection last heard the broker longer ago than half the fence: its
  // proof will run out unless something is heard soon. False while standing by.
  bool heard_long_ago() const noexcept;
  // An exchange with the broker on the held connection, begun at `begun`, has completed.
  void confirm(Clock::SteadyTime begun) noexcept;

  std::chrono::nanoseconds fence() const noexcept {
    return std::chrono::nanoseconds(fence_nanos_.load(std::memory_order_acquire));
  }

  static std::int64_t steady_nanos(Clock::SteadyTime at) noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  }

 private:
  // Notes `now` as a moment the process ran; gives whether a thaw was found before it.
  bool note_running(std::int64_t now) noexcept;

  const std::shared_ptr<const Clock> clock_;
  std::atomic<std::int64_t> fence_nanos_;
  // The latest time the held connection heard the broker (steady nanoseconds), if one is held.
  std::optional<std::int64_t> heard_by_held() const noexcept;

  // The held connection's proof; none while standing by. Under a lock of its own rather than
  // in a std::atomic<std::shared_ptr>: that one is a spin lock ThreadSanitizer cannot follow,
  // and the lock is held only to read one atomic through the pointer.
  mutable std::mutex held_mutex_;
  std::shared_ptr<const HeardAt> held_;
  // Steady nanoseconds: the latest moment the process was seen running, the latest thaw found,
  // and the start of the latest exchange with the broker that vouches for the lease.
  std::atomic<std::int64_t> running_;
  std::atomic<std::int64_t> thawed_{0};
  std::atomic<std::int64_t> confirmed_{0};
};

}  // namespace ondrel
