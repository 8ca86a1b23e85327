#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "platform/runtime/time.hpp"

// The one place time is read: the system time as an Instant, a steady time for measuring
// spans, and sleeps that say why they ended. Code that depends on time takes a Clock, so tests
// pass a ManualClock and run hours of waits in milliseconds.
namespace ondrel {

enum class Wake {
  elapsed,        // the time was reached
  cancelled,      // the awaiting coroutine was cancelled (its task is stopping)
  clock_stepped,  // the system clock was set; a deadline on it must be looked at again
};

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  virtual Instant now() const = 0;
  virtual SteadyTime steady_now() const = 0;

  // Waits a span of steady time on the awaiting coroutine's executor; no thread is blocked.
  virtual asio::awaitable<Wake> sleep_for(std::chrono::nanoseconds duration) = 0;

  // Waits until the system time reaches `deadline`. A step of the system clock ends the wait
  // early with Wake::clock_stepped, so that deadlines follow the clock rather than the time
  // that passed. A deadline the system clock cannot reach is waited for until cancelled.
  virtual asio::awaitable<Wake> sleep_until(Instant deadline) = 0;
};

// The machine's clocks, shared by the whole process.
std::shared_ptr<Clock> system_clock();

}  // namespace ondrel
