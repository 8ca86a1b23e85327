#pragma once

#include <cstdint>

#include "api/client.hpp"
#include "platform/runtime/runtime.hpp"

// The engine's creations per second in a burst: `total` event creations through the API
// client as fast as the engine takes them, `in_flight` at a time, sent from the engine's lanes
// (its loops' threads) as the firings send them.
namespace timerbench {

struct Burst {
  double per_second = 0;
  std::int64_t failed = 0;
};

Burst measure_burst(ondrel::Runtime& runtime, ondrel::ApiClient& client, std::int64_t total,
                    std::int64_t in_flight);

}  // namespace timerbench
