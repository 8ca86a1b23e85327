#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "platform/runtime/time.hpp"

// Whether the platform takes the service's API token: once it answers 401, every creation and
// refresh fails with the same token, and an operator needs to hear that once, in one place,
// rather than in each firing's failure. Safe from any thread.
namespace ondrel {

class TokenStanding {
 public:
  // The platform answered 401 at `at`. True when this begins a refusal.
  bool refused(Instant at);
  // A request carrying the token succeeded. True when this ends a refusal.
  bool accepted();
  // Since when every request is refused, or none while the token is taken.
  std::optional<Instant> refused_since() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Instant> refused_since_;
  // Whether refused_since_ is set, read without the lock by every success: the loops that
  // answer them would otherwise all take one mutex, thousands of times a second.
  std::atomic<bool> refused_ = false;
};

}  // namespace ondrel
