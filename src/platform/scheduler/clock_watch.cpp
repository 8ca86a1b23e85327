#include "platform/scheduler/clock_watch.hpp"

namespace ondrel {
namespace {

using namespace std::chrono_literals;

// Two steady readings this far apart or closer frame the system reading well enough: the
// steps that matter are whole seconds.
constexpr Clock::SteadyTime::duration kFairSpread = 10ms;
constexpr int kReadAttempts = 3;
constexpr __int128 kNanosPerSecond = 1'000'000'000;

__int128 nanos_of(Instant instant) {
  return __int128(instant.unix_seconds()) * kNanosPerSecond + instant.subsec_nanos();
}

// Rounds to the nearest whole second, halves away from zero.
std::int64_t nearest_second(__int128 nanos) {
  const __int128 half = kNanosPerSecond / 2;
  return static_cast<std::int64_t>(nanos >= 0 ? (nanos + half) / kNanosPerSecond
                                              : -((-nanos + half) / kNanosPerSecond));
}

// Rounds towards the past, as Instant::unix_seconds does.
std::int64_t floor_second(__int128 nanos) {
  __int128 seconds = nanos / kNanosPerSecond;
  if (seconds * kNanosPerSecond > nanos) {
    --seconds;
  }
  return static_cast<std::int64_t>(seconds);
}

}  // namespace

ClockWatch::Reading ClockWatch::read(const Clock& clock) {
  Reading reading;
  for (int attempt = 1;; ++attempt) {
    const Clock::SteadyTime before = clock.steady_now();
    reading.system = clock.now();
    const Clock::SteadyTime after = clock.steady_now();
    reading.steady = before + (after - before) / 2;
    if (after - before <= kFairSpread || attempt == kReadAttempts) {
      return reading;
    }
  }
}

ClockWatch::Seen ClockWatch::observe(const Reading& reading) {
  const __int128 steady_passed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(reading.steady - latest_.steady).count();
  if (steady_passed < 0) {
    return Seen{.now_second = floor_second(nanos_of(latest_.system) + steady_passed)};
  }
  const __int128 system_passed = nanos_of(reading.system) - nanos_of(latest_.system);
  latest_ = reading;
  return Seen{.now_second = reading.system.unix_seconds(),
              .step_seconds = nearest_second(system_passed - steady_passed)};
}

}  // namespace ondrel
