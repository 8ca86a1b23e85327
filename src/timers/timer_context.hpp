#pragma once

#include <memory>

#include "api/client.hpp"
#include "metrics/metrics.hpp"
#include "platform/runtime/clock.hpp"
#include "timers/firing_monitor.hpp"

// What every timer of one kind in one timer manager uses alike: the client its firings create
// their events with, the clock they read, the monitor that says whether they create at all,
// and the counters of their kind. Kept once and pointed at by each timer, where a copy of each
// pointer in every timer cost 64 bytes of each of a million timers.
namespace ondrel {

struct TimerContext {
  std::shared_ptr<ApiClient> client;
  std::shared_ptr<Clock> clock;
  // Needed to admit a firing (admit_firing); a firing called without a turn reads only the
  // client and the clock.
  std::shared_ptr<FiringMonitor> monitor;
  // None when the firings are not counted.
  std::shared_ptr<const FiringCounters> counters;
};

}  // namespace ondrel
