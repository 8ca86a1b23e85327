#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "platform/scheduler/clock_watch.hpp"
#include "platform/scheduler/step_report.hpp"

namespace ondrel {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kStart = 1'750'000'000;

ClockWatch::Reading reading(std::int64_t seconds, std::uint32_t nanos,
                            std::chrono::nanoseconds steady) {
  return {.system = *Instant::from_unix(seconds, nanos), .steady = Clock::SteadyTime(steady)};
}

// Each row is one reading after the previous row's, starting from kStart at steady 1000 s.
TEST(ClockWatch, TellsStepsFromTheTimeThatPassed) {
  struct Row {
    const char* what;
    ClockWatch::Reading reading;
    std::int64_t now_second;
    std::int64_t step_seconds;
  };
  const Row rows[] = {
      {"time passes", reading(kStart + 60, 0, 1060s), kStart + 60, 0},
      {"a jump forward", reading(kStart + 3665, 0, 1060s), kStart + 3665, 3605},
      {"a suspension: the steady clock sat it out", reading(kStart + 7265, 0, 1061s), kStart + 7265,
       3599},
      {"a step back", reading(kStart + 3665, 0, 1061s), kStart + 3665, -3600},
      {"a step back while time passed", reading(kStart + 3655, 0, 1071s), kStart + 3655, -20},
      {"noise of two readings", reading(kStart + 3665, 400'000'000, 1081s), kStart + 3665, 0},
      {"a step rounds to the nearest second", reading(kStart + 3662, 0, 1081s), kStart + 3662, -3},
      // Taken before the row above (another thread read first): no step, and its second is
      // placed on the clock as the latest reading saw it, 1.5 s earlier.
      {"a reading overtaken by a later one", reading(kStart + 9999, 0, 1079'500ms), kStart + 3660,
       0},
      {"and the latest reading still counts", reading(kStart + 3663, 0, 1082s), kStart + 3663, 0},
      {"over centuries", reading(Instant::MAX_UNIX_SECONDS, 0, 1082s), Instant::MAX_UNIX_SECONDS,
       Instant::MAX_UNIX_SECONDS - (kStart + 3663)},
  };
  ClockWatch watch(reading(kStart, 0, 1000s));
  for (const Row& row : rows) {
    const ClockWatch::Seen seen = watch.observe(row.reading);
    EXPECT_EQ(seen.now_second, row.now_second) << row.what;
    EXPECT_EQ(seen.step_seconds, row.step_seconds) << row.what;
  }
}

// A clock whose steady time moves by the given spans at each reading, and whose system time
// follows it.
class SlippingClock final : public Clock {
 public:
  explicit SlippingClock(std::deque<std::chrono::nanoseconds> slips) : slips_(std::move(slips)) {}

  Instant now() const override {
    return *Instant::from_unix(kStart + steady_.count() / 1'000'000'000);
  }
  SteadyTime steady_now() const override {
    if (!slips_.empty()) {
      steady_ += slips_.front();
      slips_.pop_front();
    }
    return SteadyTime(steady_);
  }
  asio::awaitable<Wake> sleep_for(std::chrono::nanoseconds) override { co_return Wake::elapsed; }
  asio::awaitable<Wake> sleep_until(Instant) override { co_return Wake::elapsed; }

 private:
  mutable std::deque<std::chrono::nanoseconds> slips_;
  mutable std::chrono::nanoseconds steady_{0};
};

// Two steady readings far apart do not frame the system reading between them; the watch reads
// again, twice at most, and otherwise takes the middle.
TEST(ClockWatch, ReadsAgainWhenTheSteadyReadingsLieFarApart) {
  struct Row {
    std::deque<std::chrono::nanoseconds> slips;
    std::chrono::nanoseconds steady;
  };
  const Row rows[] = {
      {{0ns, 1ms}, 500us},
      {{0ns, 5s, 0ns, 2ms}, 5s + 1ms},
      {{0ns, 5s, 0ns, 5s, 0ns, 0ns}, 10s},
      {{0ns, 5s, 0ns, 5s, 0ns, 4s}, 12s},
  };
  for (const Row& row : rows) {
    const SlippingClock clock(row.slips);
    EXPECT_EQ(ClockWatch::read(clock).steady.time_since_epoch(), row.steady);
  }
}

TEST(StepReport, SpansReadFromTheirLargestUnit) {
  struct Row {
    std::int64_t seconds;
    std::string text;
  };
  const Row rows[] = {
      {-5, "0s"},
      {0, "0s"},
      {45, "45s"},
      {60, "1m 0s"},
      {150, "2m 30s"},
      {3600, "1h 0m 0s"},
      {3605, "1h 0m 5s"},
      {86'399, "23h 59m 59s"},
      {86'400, "1d 0h 0m 0s"},
      {3 * 86'400 + 61, "3d 0h 1m 1s"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(human_span(row.seconds), row.text) << row.seconds;
  }
}

}  // namespace
}  // namespace ondrel
