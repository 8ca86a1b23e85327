#pragma once

#include <sched.h>

#include <algorithm>
#include <thread>

namespace ondrel {

// The cores the calling thread may run on: those of its affinity mask (taskset, a container's
// cpuset), where std::thread::hardware_concurrency counts every core of the machine and a
// service confined to two of fifteen would start threads for fifteen. At least 1.
inline unsigned usable_cores() noexcept {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&allowed)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace ondrel
