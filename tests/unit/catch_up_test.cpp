#include "timers/catch_up.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/scheduler/cron.hpp"
#include "platform/scheduler/last_due.hpp"

namespace ondrel {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kNoon = 1'748'779'200;  // 2025-06-01T12:00:00Z
// 2025-03-30T01:00:00Z: 03:00 in Berlin, the first second after its clocks skip 02:00-03:00.
constexpr std::int64_t kBerlinSpring = 1'743'296'400;

NextAfter cron(const char* expression, const char* zone = "UTC") {
  CronSchedule schedule = CronSchedule::parse(expression, zone).value();
  return [schedule](std::int64_t after) { return schedule.next_after(after); };
}

// The expression's seconds as a cron job's schedule holds them.
CronTimes cron_times(const char* expression, const char* zone = "UTC") {
  return CronTimes{.next_after = std::make_shared<const NextAfter>(cron(expression, zone))};
}

// The last due time in [first, last] the slow way, one due time after another.
std::optional<std::int64_t> stepped(const NextAfter& next_after, std::int64_t first,
                                    std::int64_t last) {
  std::optional<std::int64_t> found;
  for (std::optional<std::int64_t> due = next_after(first - 1); due && *due <= last;
       due = next_after(*due)) {
    found = due;
  }
  return found;
}

TEST(LastDueBetween, AgreesWithSteppingForward) {
  struct Span {
    const char* expression;
    const char* zone;
    std::int64_t first;
    std::int64_t last;
  };
  const Span spans[] = {
      {"* * * * * *", "UTC", kNoon - 3600, kNoon},
      {"*/7 * * * * *", "UTC", kNoon - 100, kNoon + 3},
      {"0 0 9 * * MON-FRI", "UTC", kNoon - 7 * 86400, kNoon},
      // Due only in hour 9: a dense stretch long before the end of the span.
      {"* * 9 * * *", "UTC", kNoon - 86400, kNoon},
      {"0 */15 2 * * *", "Europe/Berlin", kBerlinSpring - 7200, kBerlinSpring + 60},
      {"0 30 2 * * *", "Europe/Berlin", kBerlinSpring - 86400, kBerlinSpring},
      // None in the span, and a span of one second on a due time and beside it.
      {"0 0 0 1 1 *", "UTC", kNoon - 86400, kNoon},
      {"0 * * * * *", "UTC", kNoon, kNoon},
      {"0 * * * * *", "UTC", kNoon + 1, kNoon + 1},
  };
  for (const Span& span : spans) {
    const NextAfter next_after = cron(span.expression, span.zone);
    EXPECT_EQ(last_due_between(next_after, span.first, span.last),
              stepped(next_after, span.first, span.last))
        << span.expression << " in " << span.zone;
  }
  EXPECT_EQ(last_due_between(cron("* * * * * *"), kNoon, kNoon - 1), std::nullopt);
}

struct CatchUpCase {
  const char* what;
  Schedule schedule;
  std::optional<std::int64_t> last_fired;
  std::int64_t now;
  std::chrono::seconds window;
  std::optional<std::int64_t> fires;
};

TEST(CatchUpSecond, FiresOnlyTheLastDueTimeWithinTheWindowThatWasNotFired) {
  const CronTimes every_minute = cron_times("0 * * * * *");
  const CronTimes every_ten = cron_times("*/10 * * * * *");
  const CatchUpCase cases[] = {
      {"the last due time, 30 s ago", every_minute, std::nullopt, kNoon + 30, 60s, kNoon},
      {"at the window's far edge", every_minute, std::nullopt, kNoon + 60 - 1, 59s, kNoon},
      {"a second past its far edge", every_minute, std::nullopt, kNoon + 60 - 1, 58s, std::nullopt},
      {"due this very second", every_minute, std::nullopt, kNoon, 60s, kNoon},
      {"fired by this process", every_minute, kNoon, kNoon + 30, 60s, std::nullopt},
      {"the due time before it fired, not this one", every_minute, kNoon - 60, kNoon + 30, 60s,
       kNoon},
      // Started after its due time (a restart, or a standby's timer started by the listing
      // when the lease was won): this process has not fired it.
      {"started after its due time", every_minute, std::nullopt, kNoon + 1, 60s, kNoon},
      {"only the last of several missed", every_ten, kNoon, kNoon + 35, 60s, kNoon + 30},
      {"the last fired, an earlier one missed", every_ten, kNoon + 30, kNoon + 35, 60s,
       std::nullopt},
      {"catching up off", every_minute, std::nullopt, kNoon + 30, 0s, std::nullopt},
      {"in a zone, after the skipped hour", cron_times("0 30 2 * * *", "Europe/Berlin"),
       std::nullopt, kBerlinSpring + 20, 60s, kBerlinSpring},
      {"one-shot passed within the window", OneShot{kNoon - 5}, std::nullopt, kNoon, 60s,
       kNoon - 5},
      {"one-shot at the window's edge", OneShot{kNoon - 60}, std::nullopt, kNoon, 60s, kNoon - 60},
      {"one-shot before the window", OneShot{kNoon - 61}, std::nullopt, kNoon, 60s, std::nullopt},
      {"one-shot still to come: the scheduler's", OneShot{kNoon + 1}, std::nullopt, kNoon, 60s,
       std::nullopt},
      {"one-shot fired", OneShot{kNoon - 5}, kNoon - 5, kNoon, 60s, std::nullopt},
      {"interval: never", Repeating{.period_seconds = 1, .origin_second = kNoon - 30}, std::nullopt,
       kNoon, 60s, std::nullopt},
  };
  for (const CatchUpCase& c : cases) {
    EXPECT_EQ(catch_up_second(c.schedule, c.last_fired, c.now, c.window), c.fires) << c.what;
  }
}

// The scheduler and a catch-up claim a second before they fire it: the first wins, and a
// second never claims past a later one.
TEST(FiredMark, ClaimsEachSecondOnceAndOnlyForward) {
  FiredMark mark;
  EXPECT_EQ(mark.last(), std::nullopt);
  EXPECT_TRUE(mark.claim(kNoon));
  EXPECT_FALSE(mark.claim(kNoon));
  EXPECT_FALSE(mark.claim(kNoon - 1));
  EXPECT_TRUE(mark.claim(kNoon + 10));
  EXPECT_EQ(mark.last(), kNoon + 10);
}

}  // namespace
}  // namespace ondrel
