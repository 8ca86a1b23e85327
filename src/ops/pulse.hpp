#pragma once

#include <atomic>
#include <chrono>

#include "platform/runtime/clock.hpp"

namespace ondrel {

// The main loop's last turn, as its own task notes it once a second: a loop held up by a
// blocking call notes nothing, which /healthz and systemd's watchdog then see.
class MainLoopPulse {
 public:
  explicit MainLoopPulse(Clock::SteadyTime now) { beat(now); }

  void beat(Clock::SteadyTime now) noexcept {
    last_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }

  std::chrono::nanoseconds since_last(Clock::SteadyTime now) const noexcept {
    const Clock::SteadyTime last{
        Clock::SteadyTime::duration(last_.load(std::memory_order_relaxed))};
    return now - last;
  }

 private:
  std::atomic<Clock::SteadyTime::rep> last_;
};

}  // namespace ondrel
