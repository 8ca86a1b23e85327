#pragma once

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
};

}  // namespace ondrel
