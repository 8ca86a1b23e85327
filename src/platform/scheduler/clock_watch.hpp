#pragma once

#include <chrono>
#include <cstdint>

#include "platform/runtime/clock.hpp"
#include "platform/runtime/time.hpp"

// Tells steps of the system clock from the time that passed. Between two readings the system
// clock moves as the steady clock does, unless it was set (by hand, or by a time daemon that
// steps rather than slews) or the machine was suspended, which the steady clock sits out; what
// it moved beyond the steady clock is the step.
namespace ondrel {

class ClockWatch {
 public:
  // The two clocks read at one moment.
  struct Reading {
    Instant system;
    Clock::SteadyTime steady;
  };

  // Reads the system clock between two readings of the steady one and tries again (twice at
  // most) when they lie far apart: a thread that lost its core in between, or a test clock
  // moved in between, would otherwise pair a system time with a steady time of another moment
  // and show a step that never happened.
  static Reading read(const Clock& clock);

  explicit ClockWatch(Reading first) : latest_(first) {}

  // What a reading tells.
  struct Seen {
    // The reading's whole second on the system clock as it is set now.
    std::int64_t now_second = 0;
    // How far the clock was set since the latest reading, in whole seconds (rounded to the
    // nearest); 0 when it was not, so that the noise of two readings never counts.
    std::int64_t step_seconds = 0;
  };

  // Compares the reading with the latest one, which it then replaces. A reading taken before
  // the latest one (another thread read the clocks first and got here sooner) shows no step:
  // its second is placed on the clock as the latest reading saw it.
  Seen observe(const Reading& reading);

 private:
  Reading latest_;
};

}  // namespace ondrel
