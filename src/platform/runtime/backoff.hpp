#pragma once

#include <chrono>
#include <cstdint>

// Waits between attempts at something that fails for a while (a broker restarting, a platform
// still starting): they double from a first wait up to a ceiling, and a random share is taken
// off each so that many instances failing together do not retry in step.
namespace ondrel {

struct BackoffPolicy {
  std::chrono::milliseconds first;
  std::chrono::milliseconds ceiling;
  // The share of a wait that may be taken off at random, from 0 (none) to 1.
  double jitter = 0.2;
};

// The wait after failed attempt `attempt` (1 for the first). `random` is a draw from [0, 1):
// 0 gives the full wait, values near 1 take off nearly the whole jitter share.
std::chrono::milliseconds backoff_delay(const BackoffPolicy& policy, std::uint32_t attempt,
                                        double random);

// A draw from [0, 1) for backoff_delay, from a generator of the calling thread.
double backoff_random();

}  // namespace ondrel
