#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/runtime/clock.hpp"

// Whether this instance's firings create events. Alone it has no say: every firing does. In a
// group they do only while the instance holds the group's lease for its shard and can prove
// it: the lease lives as long as one broker connection, and the connection is only known to
// live while the broker is heard from. So the holder stops creating events once the broker
// has been silent for longer than `fence`, before the broker, which waits longer, could give
// the lease to another.
//
// Read by every firing, from any thread: one or two atomic loads and a steady clock reading.
namespace ondrel {

class Activity {
 public:
  // The lease's connection reports here the steady time, in nanoseconds since the steady
  // clock's epoch, of the latest thing it heard from the broker.
  using HeardAt = std::atomic<std::int64_t>;

  // In a group: creating nothing until hold() is called.
  Activity(std::shared_ptr<const Clock> clock, std::chrono::nanoseconds fence);

  // Creating events: the instance is alone, or holds the lease and heard the broker within
  // the fence.
  bool creating() const noexcept;

  // Where the lease's connection reports what it heard; the same for the activity's life.
  std::shared_ptr<HeardAt> heard_at() const noexcept { return heard_; }
  // The lease was acquired: creating while the broker is heard from.
  void hold() noexcept;
  // The lease is gone, or about to be given up.
  void release() noexcept;
  bool holding() const noexcept { return holding_.load(std::memory_order_acquire); }

  static std::int64_t steady_nanos(Clock::SteadyTime at) noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  }

 private:
  const std::shared_ptr<const Clock> clock_;
  const std::int64_t fence_nanos_;
  const std::shared_ptr<HeardAt> heard_ = std::make_shared<HeardAt>(0);
  std::atomic<bool> holding_{false};
};

}  // namespace ondrel
