#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/runtime/clock.hpp"
#include "platform/runtime/wakeup.hpp"

// The clock of tests: time stands still until the test moves it. Moving it wakes the sleepers
// whose time has come, earliest deadline first, each on its own coroutine's executor.
namespace ondrel {

class ManualClock final : public Clock {
 public:
  // Starts at `start` on the system clock and at an arbitrary steady time.
  explicit ManualClock(Instant start = *Instant::from_unix(1'750'000'000));

  Instant now() const override;
  SteadyTime steady_now() const override;
  asio::awaitable<Wake> sleep_for(std::chrono::nanoseconds duration) override;
  asio::awaitable<Wake> sleep_until(Instant deadline) override;

  // Time passes: both clocks move forward by `span`.
  void advance(std::chrono::nanoseconds span);
  // The system clock is set to `to` (forwards or backwards) while steady time stands still;
  // every wall-clock sleeper wakes, those past their deadline with Wake::elapsed, the others
  // with Wake::clock_stepped, as the kernel reports a set clock.
  void set_system_time(Instant to);

  // Sleepers waiting now; tests use it to know a coroutine has reached its wait.
  std::size_t sleepers() const;
  // The deadlines of the steady sleepers, as spans from now, earliest first.
  std::vector<std::chrono::nanoseconds> steady_waits() const;

 private:
  // Wall deadlines in nanoseconds since the epoch; steady ones in nanoseconds of steady time.
  // A sequence number keeps sleepers with the same deadline in the order they began.
  using Key = std::pair<__int128, std::uint64_t>;
  // Held weakly: a sleeper belongs to its coroutine, which its loop may destroy unwoken.
  using Sleepers = std::map<Key, std::weak_ptr<Wakeup<Wake>>>;

  asio::awaitable<Wake> park(Sleepers& sleepers, __int128 deadline);
  void wake_due(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  __int128 system_nanos_;
  __int128 steady_nanos_ = 0;
  std::uint64_t sequence_ = 0;
  Sleepers wall_sleepers_;
  Sleepers steady_sleepers_;
};

}  // namespace ondrel
