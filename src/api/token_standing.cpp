#include "api/token_standing.hpp"

namespace ondrel {

bool TokenStanding::refused(Instant at) {
  std::lock_guard lock(mutex_);
  if (refused_since_) {
    return false;
  }
  refused_since_ = at;
  return true;
}

bool TokenStanding::accepted() {
  std::lock_guard lock(mutex_);
  return std::exchange(refused_since_, std::nullopt).has_value();
}

std::optional<Instant> TokenStanding::refused_since() const {
  std::lock_guard lock(mutex_);
  return refused_since_;
}

}  // namespace ondrel
