#include "timers/activity.hpp"

#include <utility>

namespace ondrel {

Activity::Activity(std::shared_ptr<const Clock> clock, std::chrono::nanoseconds fence)
    : clock_(std::move(clock)), fence_nanos_(fence.count()) {}

bool Activity::creating() const noexcept {
  if (!holding_.load(std::memory_order_acquire)) {
    return false;
  }
  const std::int64_t silent =
      steady_nanos(clock_->steady_now()) - heard_->load(std::memory_order_acquire);
  return silent <= fence_nanos_;
}

void Activity::hold() noexcept {
  // What the acquisition itself heard counts, so the lease is proven from its first moment.
  heard_->store(steady_nanos(clock_->steady_now()), std::memory_order_release);
  holding_.store(true, std::memory_order_release);
}

void Activity::release() noexcept {
  holding_.store(false, std::memory_order_release);
}

}  // namespace ondrel
