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

std::optional<std::int64_t> Activity::heard_by_held() const noexcept {
  std::lock_guard lock(held_mutex_);
  if (!held_) {
    return std::nullopt;
  }
  return held_->load(std::memory_order_acquire);
}

bool Activity::holding() const noexcept {
  std::lock_guard lock(held_mutex_);
  return held_ != nullptr;
}

bool Activity::creating() noexcept {
  // One look at the held proof: asked at every firing and every attempt.
  const std::optional<std::int64_t> heard = heard_by_held();
  if (!heard) {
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
  return now - *heard <= fence;
}

void Activity::hold(std::shared_ptr<const HeardAt> heard, std::chrono::nanoseconds fence,
                    Clock::SteadyTime begun) noexcept {
  // Whatever gap came before the acquisition is found now, so that it cannot pass unseen.
  seen_running();
  fence_nanos_.store(fence.count(), std::memory_order_release);
  raise_to(confirmed_, steady_nanos(begun));
  std::lock_guard lock(held_mutex_);
  held_ = std::move(heard);
}

void Activity::release() noexcept {
  std::shared_ptr<const HeardAt> gone;
  std::lock_guard lock(held_mutex_);
  gone.swap(held_);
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

bool Activity::heard_long_ago() const noexcept {
  const std::optional<std::int64_t> heard = heard_by_held();
  return heard && steady_nanos(clock_->steady_now()) - *heard >
                      fence_nanos_.load(std::memory_order_acquire) / 2;
}

bool Activity::unconfirmed() const noexcept {
  return confirmed_.load(std::memory_order_acquire) < thawed_.load(std::memory_order_acquire);
}

void Activity::confirm(Clock::SteadyTime begun) noexcept {
  raise_to(confirmed_, steady_nanos(begun));
}

}  // namespace ondrel
