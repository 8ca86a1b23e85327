#include "timers/interval_grid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/scheduler/schedule.hpp"
#include "rules/shard.hpp"

namespace ondrel {
namespace {

// Every instance of a group, whatever its build, must fire a rule at the same seconds: the
// values are pinned, and docs/timers.md and the e2e tests' own Python reckoning state the formula.
TEST(IntervalPhase, IsTheDocumentedHashOfTheRuleIdModuloThePeriod) {
  struct Pinned {
    std::int64_t rule_id;
    std::uint64_t mixed;
    std::uint64_t of_10;
    std::uint64_t of_60;
    std::uint64_t of_86400;
  };
  const Pinned pinned[] = {
      {0, 0x9c49e6e5a78ff5e8ULL, 0, 20, 20840},
      {1, 0xfdf5ddbfebd7e661ULL, 7, 37, 51937},
      {42, 0xaf25143782f84b5fULL, 5, 55, 49375},
      {-1, 0xd5cd27bc6d347a0cULL, 0, 40, 11020},
      {std::numeric_limits<std::int64_t>::max(), 0xdf538c71cd57e6d7ULL, 1, 51, 38871},
  };
  for (const Pinned& rule : pinned) {
    SCOPED_TRACE(rule.rule_id);
    EXPECT_EQ(mix_rule_id(static_cast<std::uint64_t>(rule.rule_id) ^ INTERVAL_PHASE_SALT),
              rule.mixed);
    EXPECT_EQ(interval_phase(rule.rule_id, 10), rule.of_10);
    EXPECT_EQ(interval_phase(rule.rule_id, 60), rule.of_60);
    EXPECT_EQ(interval_phase(rule.rule_id, 86'400), rule.of_86400);
    EXPECT_EQ(interval_phase(rule.rule_id, 1), 0u);
    EXPECT_EQ(interval_phase(rule.rule_id, 0), 0u);
  }
}

// The first due second of rule `rule_id` with `period` on the epoch grid, started at `now`.
std::optional<std::int64_t> first_on_grid(std::int64_t rule_id, std::uint64_t period,
                                          std::int64_t now) {
  const Schedule grid = GridTimes{.period_seconds = period,
                                  .phase_second = std::int64_t(interval_phase(rule_id, period))};
  return first_due(grid, now);
}

// The next grid second strictly after the start, whatever the instance or the moment it
// starts at: rule 1's phase of 10 is 7, rule 42's of 60 is 55.
TEST(IntervalPhase, TheFirstDueSecondIsTheNextGridSecondStrictlyAfterTheStart) {
  struct Case {
    std::int64_t rule_id;
    std::uint64_t period;
    std::int64_t now;
    std::int64_t first;
  };
  const std::int64_t noon = 1'748'779'200;  // 2025-06-01T12:00:00Z, a multiple of 60
  const Case cases[] = {
      {1, 10, noon, noon + 7},         {1, 10, noon + 6, noon + 7},
      {1, 10, noon + 7, noon + 17},  // on a grid second: strictly after
      {1, 10, noon + 8, noon + 17},    {42, 60, noon, noon + 55},
      {42, 60, noon + 55, noon + 115}, {42, 60, noon + 59, noon + 115},
      {0, 10, noon, noon + 10},  // phase 0
      {1, 1, noon, noon + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "rule " << c.rule_id << " period " << c.period << " now " << c.now - noon);
    EXPECT_EQ(first_on_grid(c.rule_id, c.period, c.now), c.first);
  }
  // Two instances started seconds apart agree on every due second after both have started.
  for (std::int64_t rule = 1; rule <= 200; ++rule) {
    const std::optional<std::int64_t> early = first_on_grid(rule, 10, noon);
    const std::optional<std::int64_t> late = first_on_grid(rule, 10, noon + 13);
    ASSERT_TRUE(early && late);
    EXPECT_EQ((*late - *early) % 10, 0) << "rule " << rule;
  }
}

// How many of the rules 1 .. count that `keep` accepts are first due in each second of the
// period after a start at a whole minute, all started in that one second.
template <typename Keep>
std::vector<int> per_second(std::int64_t count, std::uint64_t period, Keep keep) {
  constexpr std::int64_t kStart = 1'748'779'200;
  std::vector<int> due(period, 0);
  for (std::int64_t rule = 1; rule <= count; ++rule) {
    if (keep(rule)) {
      const std::optional<std::int64_t> first = first_on_grid(rule, period, kStart);
      EXPECT_TRUE(first && *first > kStart && *first <= kStart + std::int64_t(period));
      ++due[static_cast<std::size_t>(first.value_or(kStart + 1) - kStart - 1)];
    }
  }
  return due;
}

// 100,000 ten-second rules started together come due some 10,000 a second rather than all in
// one; and a shard's rules are spread as well, which they would not be were the phase a
// function of the shard (with 10 shards each would own one second).
TEST(IntervalPhase, SpreadsALargeStartOverThePeriodWithinEveryShard) {
  const std::vector<int> all = per_second(100'000, 10, [](std::int64_t) { return true; });
  // The binomial's standard deviation is 95: these bounds are some 5 of it away.
  EXPECT_GT(*std::ranges::min_element(all), 9'500);
  EXPECT_LT(*std::ranges::max_element(all), 10'500);
  for (const std::uint32_t index : {1u, 10u}) {
    SCOPED_TRACE(index);
    const Shard shard{.index = index, .count = 10};
    const std::vector<int> of_shard =
        per_second(100'000, 10, [&shard](std::int64_t rule) { return shard.runs(rule); });
    // Some 1,000 a second, deviation 30.
    EXPECT_GT(*std::ranges::min_element(of_shard), 850);
    EXPECT_LT(*std::ranges::max_element(of_shard), 1'150);
  }
}

}  // namespace
}  // namespace ondrel
