/*
 * Computes retry waits without keeping state between calls; the caller supplies the attempt number
 * and the random draw, which makes backoff_delay() repeatable.
 */
#include "platform/runtime/backoff.hpp"

#include <algorithm>
#include <random>

namespace ondrel {

std::chrono::milliseconds backoff_delay(const BackoffPolicy& policy, std::uint32_t attempt,
                                        double random) {
  const std::int64_t first = std::max<std::int64_t>(policy.first.count(), 0);
  // A ceiling below the first wait is raised to it.
  const std::int64_t ceiling = std::max<std::int64_t>(policy.ceiling.count(), first);
  std::int64_t wait = first;
  // Doubling stops at the ceiling, so a long outage cannot overflow the wait.
  for (std::uint32_t step = 1; step < attempt && wait < ceiling; ++step) {
    wait = std::min(wait * 2, ceiling);
  }
  // With first 100 ms, attempt 3, jitter 0.2 and random 0.5, the wait doubles to 400 and loses a
  // tenth, giving about 360 ms.
  const double share = std::clamp(policy.jitter, 0.0, 1.0) * std::clamp(random, 0.0, 1.0);
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(static_cast<double>(wait) * (1.0 - share)));
}

double backoff_random() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

}  // namespace ondrel
