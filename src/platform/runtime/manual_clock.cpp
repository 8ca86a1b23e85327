/*
 * Simulates a system and a steady clock as two nanosecond counters that move only on request. Both
 * kinds of sleep end up in park(), which files a wakeup under its deadline in the map for that
 * clock. advance() and set_system_time() move the counters, take entries out of the maps and
 * deliver the result that the parked coroutine returns. One mutex guards the counters, the maps
 * and the sequence number.
 */
#include "platform/runtime/manual_clock.hpp"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <vector>

namespace ondrel {
namespace {

constexpr __int128 kNanosPerSecond = 1'000'000'000;

__int128 to_nanos(Instant instant) {
  return __int128(instant.unix_seconds()) * kNanosPerSecond + instant.subsec_nanos();
}

Instant from_nanos(__int128 nanos) {
  __int128 seconds = nanos / kNanosPerSecond;
  __int128 rest = nanos % kNanosPerSecond;
  // Division truncates towards zero, so a negative remainder borrows a second: -1 ns becomes
  // second -1 with 999,999,999 ns.
  if (rest < 0) {
    rest += kNanosPerSecond;
    --seconds;
  }
  seconds = std::clamp<__int128>(seconds, Instant::MIN_UNIX_SECONDS, Instant::MAX_UNIX_SECONDS);
  return *Instant::from_unix(static_cast<std::int64_t>(seconds), static_cast<std::uint32_t>(rest));
}

}  // namespace

ManualClock::ManualClock(Instant start) : system_nanos_(to_nanos(start)) {}

Instant ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return from_nanos(system_nanos_);
}

Clock::SteadyTime ManualClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return SteadyTime(std::chrono::nanoseconds(static_cast<std::int64_t>(steady_nanos_)));
}

asio::awaitable<Wake> ManualClock::sleep_for(std::chrono::nanoseconds duration) {
  __int128 deadline;
  {
    std::lock_guard lock(mutex_);
    // The deadline is absolute, so an advance() between this block and park() still counts towards
    // the sleep.
    deadline = steady_nanos_ + std::max<__int128>(duration.count(), 0);
  }
  co_return co_await park(steady_sleepers_, deadline);
}

asio::awaitable<Wake> ManualClock::sleep_until(Instant deadline) {
  co_return co_await park(wall_sleepers_, to_nanos(deadline));
}

asio::awaitable<Wake> ManualClock::park(Sleepers& sleepers, __int128 deadline) {
  auto wakeup = Wakeup<Wake>::make(co_await asio::this_coro::executor);
  Key key;
  {
    std::lock_guard lock(mutex_);
    const __int128 now = &sleepers == &wall_sleepers_ ? system_nanos_ : steady_nanos_;
    // Checked under the same lock as the insertion; otherwise time could move in between and the
    // sleeper would miss its wake.
    if (deadline <= now) {
      co_return Wake::elapsed;
    }
    key = Key(deadline, sequence_++);
    sleepers.emplace(key, wakeup);
  }
  std::optional<Wake> woken = co_await wakeup->wait();
  if (!woken) {
    std::lock_guard lock(mutex_);
    // A cancelled sleeper removes its own entry; if a wake has already taken it out, erasing by
    // key does nothing.
    sleepers.erase(key);
    co_return Wake::cancelled;
  }
  co_return *woken;
}

void ManualClock::advance(std::chrono::nanoseconds span) {
  std::unique_lock lock(mutex_);
  system_nanos_ += span.count();
  steady_nanos_ += span.count();
  wake_due(lock);
}

void ManualClock::set_system_time(Instant to) {
  std::unique_lock lock(mutex_);
  system_nanos_ = to_nanos(to);
  for (auto& [key, sleeper] : wall_sleepers_) {
    if (auto wakeup = sleeper.lock()) {
      wakeup->deliver(key.first <= system_nanos_ ? Wake::elapsed : Wake::clock_stepped);
    }
  }
  // Every wall sleeper has been woken, so one that still wants its deadline must call
  // sleep_until() again.
  wall_sleepers_.clear();
}

void ManualClock::wake_due(std::unique_lock<std::mutex>& lock) {
  // Both kinds merged by deadline; delivered after the lock is released, in that order.
  std::vector<std::pair<Key, std::weak_ptr<Wakeup<Wake>>>> due;
  const auto take = [&due](Sleepers& sleepers, __int128 now, __int128 offset) {
    while (!sleepers.empty() && sleepers.begin()->first.first <= now) {
      const auto& [key, wakeup] = *sleepers.begin();
      due.emplace_back(Key(key.first - offset, key.second), wakeup);
      sleepers.erase(sleepers.begin());
    }
  };
  // Steady deadlines are compared on the system scale so the two kinds interleave correctly.
  const __int128 offset = system_nanos_ - steady_nanos_;
  take(wall_sleepers_, system_nanos_, 0);
  // With system time 1000 and steady time 10 the offset is 990, so a steady deadline of 8 sorts as
  // 998, after a wall deadline of 995.
  take(steady_sleepers_, steady_nanos_, -offset);
  lock.unlock();
  std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [key, sleeper] : due) {
    if (auto wakeup = sleeper.lock()) {
      wakeup->deliver(Wake::elapsed);
    }
  }
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return wall_sleepers_.size() + steady_sleepers_.size();
}

std::vector<std::chrono::nanoseconds> ManualClock::steady_waits() const {
  std::lock_guard lock(mutex_);
  std::vector<std::chrono::nanoseconds> waits;
  for (const auto& [key, wakeup] : steady_sleepers_) {
    waits.emplace_back(static_cast<std::int64_t>(key.first - steady_nanos_));
  }
  return waits;
}

}  // namespace ondrel
