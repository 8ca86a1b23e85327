#include "api/token_standing.hpp"

namespace ondrel {

bool TokenStanding::refused(Instant at) {
  std::lock_guard lock(mutex_);
  if (refused_since_) {
    return false;
  }
  refused_since_ = at;
  refused_.store(true, std::memory_order_release);
  return true;
}

bool TokenStanding::accepted() {
  if (!refused_.load(std::memory_order_acquire)) {
    return false;
  }
  std::lock_guard lock(mutex_);
  refused_.store(false, std::memory_order_release);
  return std::exchange(refused_since_, std::nullopt).has_value();
}

std::optional<Instant> TokenStanding::refused_since() const {
  std::lock_guard lock(mutex_);
  return refused_since_;
}

}  // namespace ondrel
