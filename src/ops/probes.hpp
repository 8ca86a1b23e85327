#pragma once

#include <chrono>
#include <vector>

#include "api/token_standing.hpp"
#include "metrics/status.hpp"
#include "ops/pulse.hpp"
#include "platform/observe/exposer.hpp"
#include "timers/manager.hpp"

// The answers of /healthz, /readyz and /timers, each a plain function of what it reads.
namespace ondrel {

// The main loop counts as stalled when it has not turned for this long: far longer than any
// step it takes between waits (starting 100,000 listed timers takes about 3 s).
inline constexpr std::chrono::seconds MAIN_LOOP_STALL{10};

// 200 "ok" while the main loop turns; 503 with how long it has not.
observe::Reply health_reply(const MainLoopPulse& pulse, Clock::SteadyTime now);

// 200 "consuming" once lifecycle messages take effect and the last listing succeeded; 503 with
// the reason otherwise. A refused token leaves it ready (a restart would not help, and the
// service is current) but is named: "consuming; the platform refuses the API token since T".
observe::Reply readiness_reply(const ServiceStatus& status, const TokenStanding* token = nullptr);

// The running timers as a JSON list (see timers_json.hpp); an empty list before there is a
// timer manager.
observe::Reply timers_reply(const TimerManager* timers);

}  // namespace ondrel
