/*
 * Checks the plan that plan_reconcile makes from two maps of rule id to timer configuration, one
 * of running timers and one of listed ones. An id only in the listed map has to be started, one
 * only in the running map stopped, one in both with differing configurations restarted, and one
 * with equal configurations just counted. A table covers single situations and a mixture, then
 * 3000 generated rules check the order of the lists. Plans are compared whole, and PrintTo makes a
 * mismatch readable.
 */
#include "timers/reconcile.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace ondrel {

// Failures show the plan the way a log would.
void PrintTo(const ReconcilePlan& plan, std::ostream* out) {
  // GoogleTest finds PrintTo by argument-dependent lookup, so it stands in ondrel and not in the
  // unnamed namespace below. Configurations have to pass through to_string before they can be
  // joined; the plain ids in stop are joined as they are.
  std::vector<std::string> start;
  for (const RuleTimer& timer : plan.start) {
    start.push_back(fmt::format("{}: {}", timer.rule_id, to_string(timer.config)));
  }
  std::vector<std::string> restart;
  for (const RuleTimerChange& change : plan.restart) {
    restart.push_back(fmt::format("{}: {} -> {}", change.rule_id, to_string(change.running),
                                  to_string(change.desired)));
  }
  *out << fmt::format("start [{}], restart [{}], stop [{}], unchanged {}", fmt::join(start, "; "),
                      fmt::join(restart, "; "), fmt::join(plan.stop, ", "), plan.unchanged);
}

namespace {

using Timers = std::unordered_map<std::int64_t, TimerConfig>;

constexpr std::int64_t kNoon = 1'748'779'200;  // 2025-06-01T12:00:00Z

// The intervals pair up to differ in one respect: kFiveMinutes and kSixMinutes in the number,
// kFiveMinutes and kFiveSeconds in the unit, kOneMinute and kSixtySeconds in the spelling of one
// and the same period.
const TimerConfig kFiveMinutes = Interval{5, TimeUnit::Minutes};
const TimerConfig kSixMinutes = Interval{6, TimeUnit::Minutes};
const TimerConfig kFiveSeconds = Interval{5, TimeUnit::Seconds};
const TimerConfig kSixtySeconds = Interval{60, TimeUnit::Seconds};
const TimerConfig kOneMinute = Interval{1, TimeUnit::Minutes};
const TimerConfig kHourly = Cron{"0 0 * * * *"};
const TimerConfig kHourlySpaced = Cron{"0  0 * * * *"};
const TimerConfig kDaily = Cron{"@daily"};
// 13:00 and 14:00 on the day of kNoon, 3600 and 7200 seconds after it.
const TimerConfig kAtOne = DateTime{*Instant::from_unix(kNoon + 3600)};
const TimerConfig kAtTwo = DateTime{*Instant::from_unix(kNoon + 7200)};

// The expected plan, field by field: start, restart, stop, unchanged.
struct Case {
  std::string name;
  Timers running;
  Timers listed;
  // Vectors compare element by element, so the three expected lists have to be written in
  // ascending rule id. The two maps above may be filled in any order.
  std::vector<RuleTimer> start;
  std::vector<RuleTimerChange> restart;
  std::vector<std::int64_t> stop;
  std::size_t unchanged = 0;
};

TEST(PlanReconcile, Cases) {
  // In the mixed case 40 and 3 are equal on both sides and give unchanged = 2, 7 and 12 differ and
  // restart, -2 and 9'000'000'000 are no longer listed and stop, and -5, 0 and 100 are new. The
  // negative, zero and beyond-32-bit ids would expose a narrowed or unsigned id.
  const Case cases[] = {
      {"empty and empty", {}, {}, {}, {}, {}, 0},
      {"all new",
       {},
       {{3, kHourly}, {1, kFiveMinutes}, {2, kAtOne}},
       {{1, kFiveMinutes}, {2, kAtOne}, {3, kHourly}},
       {},
       {},
       0},
      {"all gone", {{5, kHourly}, {1, kFiveMinutes}, {3, kAtOne}}, {}, {}, {}, {1, 3, 5}, 0},
      {"changed interval",
       {{1, kFiveMinutes}},
       {{1, kSixMinutes}},
       {},
       {{1, kFiveMinutes, kSixMinutes}},
       {},
       0},
      {"changed unit",
       {{1, kFiveMinutes}},
       {{1, kFiveSeconds}},
       {},
       {{1, kFiveMinutes, kFiveSeconds}},
       {},
       0},
      // Configurations compare as written, not by the period they come to.
      {"same period in another unit",
       {{1, kOneMinute}},
       {{1, kSixtySeconds}},
       {},
       {{1, kOneMinute, kSixtySeconds}},
       {},
       0},
      {"interval to cron",
       {{1, kFiveMinutes}},
       {{1, kHourly}},
       {},
       {{1, kFiveMinutes, kHourly}},
       {},
       0},
      {"cron to date-time", {{1, kDaily}}, {{1, kAtOne}}, {}, {{1, kDaily, kAtOne}}, {}, 0},
      {"date-time to interval",
       {{1, kAtOne}},
       {{1, kFiveSeconds}},
       {},
       {{1, kAtOne, kFiveSeconds}},
       {},
       0},
      {"changed date-time", {{1, kAtOne}}, {{1, kAtTwo}}, {}, {{1, kAtOne, kAtTwo}}, {}, 0},
      // A cron expression is kept exactly as received, so other spacing is another expression.
      {"cron expression spaced otherwise",
       {{1, kHourly}},
       {{1, kHourlySpaced}},
       {},
       {{1, kHourly, kHourlySpaced}},
       {},
       0},
      {"unchanged",
       {{1, kFiveMinutes}, {2, kHourly}, {3, kAtOne}},
       {{3, kAtOne}, {2, kHourly}, {1, kFiveMinutes}},
       {},
       {},
       {},
       3},
      {"mixed",
       {{40, kFiveMinutes},
        {7, kHourly},
        {-2, kAtOne},
        {12, kFiveSeconds},
        {3, kDaily},
        {9'000'000'000, kSixMinutes}},
       {{40, kFiveMinutes},
        {12, kHourly},
        {100, kAtTwo},
        {-5, kDaily},
        {3, kDaily},
        {7, kFiveSeconds},
        {0, kOneMinute}},
       {{-5, kDaily}, {0, kOneMinute}, {100, kAtTwo}},
       {{7, kHourly, kFiveSeconds}, {12, kFiveSeconds, kHourly}},
       {-2, 9'000'000'000},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Designated initializers have to follow the order in which ReconcilePlan declares its fields.
    const ReconcilePlan expected{
        .start = c.start, .restart = c.restart, .stop = c.stop, .unchanged = c.unchanged};
    // The running map goes first. Swapped arguments would still compile, but starts would come out
    // as stops.
    EXPECT_EQ(plan_reconcile(c.running, c.listed), expected);
  }
}

// However the maps happen to order their rules, every list comes out in ascending rule id.
TEST(PlanReconcile, ListsAreInAscendingRuleIdWhateverTheMapsOrder) {
  Timers running;
  Timers listed;
  // Counting down inserts the ids against the expected order. The remainder by 4 deals the 3000
  // rules evenly, 750 to each outcome.
  for (std::int64_t rule = 3000; rule > 0; --rule) {
    switch (rule % 4) {
      case 0:
        listed.emplace(rule, kFiveMinutes);  // new
        break;
      case 1:
        running.emplace(rule, kFiveMinutes);  // gone
        break;
      case 2:
        running.emplace(rule, kFiveMinutes);  // changed
        listed.emplace(rule, kHourly);
        break;
      default:
        running.emplace(rule, kHourly);  // unchanged
        listed.emplace(rule, kHourly);
    }
  }
  const ReconcilePlan plan = plan_reconcile(running, listed);
  // The sizes are asserted, not just expected, because the loop below indexes all three lists up
  // to 749.
  ASSERT_EQ(plan.start.size(), 750u);
  ASSERT_EQ(plan.restart.size(), 750u);
  ASSERT_EQ(plan.stop.size(), 750u);
  EXPECT_EQ(plan.unchanged, 750u);
  for (std::size_t i = 0; i < 750; ++i) {
    // Each group of four ids adds one entry to each list. For i = 0 these are start 4, stop 1 and
    // restart 2; for i = 749, first is 2996 and they are 3000, 2997 and 2998.
    const auto first = static_cast<std::int64_t>(i) * 4;
    EXPECT_EQ(plan.start[i].rule_id, first + 4);
    EXPECT_EQ(plan.stop[i], first + 1);
    EXPECT_EQ(plan.restart[i].rule_id, first + 2);
  }
  // The same inputs give the same plan.
  EXPECT_EQ(plan_reconcile(running, listed), plan);
}

}  // namespace
}  // namespace ondrel
