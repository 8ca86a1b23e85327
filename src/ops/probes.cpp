/*
 * Builds the probe replies from state that other tasks maintain, changing none of it: the pulse,
 * the service status with the token's standing, and the timer manager.
 */
#include "ops/probes.hpp"

#include <fmt/format.h>

#include "ops/operations.hpp"
#include "ops/timers_json.hpp"

namespace ondrel {

observe::Reply health_reply(const MainLoopPulse& pulse, Clock::SteadyTime now) {
  // The cast drops the fraction, so 9.9 s counts as 9 and still passes, while 10.0 s is the first
  // value to give 503.
  const auto quiet = std::chrono::duration_cast<std::chrono::seconds>(pulse.since_last(now));
  if (quiet >= MAIN_LOOP_STALL) {
    return {.status = 503, .body = fmt::format("main loop stalled for {} s\n", quiet.count())};
  }
  return {.status = 200, .body = "ok\n"};
}

observe::Reply readiness_reply(const ServiceStatus& status, const TokenStanding* token) {
  ServiceStatus::Readiness readiness = status.readiness();
  // Only a ready service gets the token remark, so a 503 body keeps its own reason. The remark
  // changes the text and leaves the status at 200.
  if (readiness.ready && token != nullptr) {
    if (const std::optional<Instant> since = token->refused_since()) {
      readiness.reason += "; the platform refuses the API token since " + format_rfc3339_z(*since);
    }
  }
  return {.status = readiness.ready ? 200 : 503, .body = readiness.reason + "\n"};
}

observe::Reply timers_reply(const TimerManager* timers) {
  if (timers == nullptr) {
    return {.content_type = "application/json", .body = "[]"};
  }
  Result<std::string> text = timers_json(timers->running_timers(MAX_LISTED_TIMERS));
  if (!text) {
    return {.status = 500, .body = text.error().message() + "\n"};
  }
  return {.content_type = "application/json", .body = std::move(*text)};
}

}  // namespace ondrel
