#include "lease/activity.hpp"

#include <utility>

namespace ondrel {
namespace {

// Raises `value` to `at_least`, whoever else raises it meanwhile.
void raise_to(std::atomic<std::int64_t>& value, std::int64_t at_least) noexcept {
  std::int64_t seen = value.load(std::memory_order_acquire);
  while (seen < at_least &&
         !value.compare_exchange_weak(seen, at_least, std::memory_order_acq_rel)) {
  }
}

}  // namespace

Activity::Activity(std::shared_ptr<const Clock> clock, std::chrono::nanoseconds fence)
    : clock_(std::move(clock)),
      fence_nanos_(fence.count()),
      running_(steady_nanos(clock_->steady_now())) {}

bool Activity::creating() noexcept {
  const std::shared_ptr<const HeardAt> held = held_.load(std::memory_order_acquire);
  if (!held) {
    return false;
  }
  const std::int64_t now = steady_nanos(clock_->steady_now());
  const std::int64_t fence = fence_nanos_.load(std::memory_order_acquire);
  // A question asked right after a thaw may be the first thing the process does; it must not
  // wait for a tick to be told.
  if (now - running_.load(std::memory_order_acquire) > fence) {
    note_running(now);
    return false;
  }
  if (unconfirmed()) {
    return false;
  }
  return now - held->load(std::memory_order_acquire) <= fence;
}

void Activity::hold(std::shared_ptr<const HeardAt> heard, std::chrono::nanoseconds fence,
                    Clock::SteadyTime begun) noexcept {
  // Whatever gap came before the acquisition is found now, so that it cannot pass unseen.
  seen_running();
  fence_nanos_.store(fence.count(), std::memory_order_release);
  raise_to(confirmed_, steady_nanos(begun));
  held_.store(std::move(heard), std::memory_order_release);
}

void Activity::release() noexcept {
  held_.store(nullptr, std::memory_order_release);
}

bool Activity::seen_running() noexcept {
  return note_running(steady_nanos(clock_->steady_now()));
}

bool Activity::note_running(std::int64_t now) noexcept {
  const std::int64_t before = running_.load(std::memory_order_acquire);
  const bool thawed = now - before > fence_nanos_.load(std::memory_order_acquire);
  // The thaw is known before the new moment is, so whoever reads the new moment sees the thaw.
  if (thawed) {
    raise_to(thawed_, now);
  }
  raise_to(running_, now);
  return thawed;
}

bool Activity::unconfirmed() const noexcept {
  return confirmed_.load(std::memory_order_acquire) < thawed_.load(std::memory_order_acquire);
}

void Activity::confirm(Clock::SteadyTime begun) noexcept {
  raise_to(confirmed_, steady_nanos(begun));
}

}  // namespace ondrel
