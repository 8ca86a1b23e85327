#include "rules/shard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

namespace ondrel {
namespace {

// Every instance of a group, whatever its build, must put a rule in the same shard: the values
// are pinned, and docs/groups.md and the tests' own Python reckoning state the same formula.
TEST(Shard, MapsRuleIdsByTheDocumentedHash) {
  struct Pinned {
    std::int64_t rule_id;
    std::uint64_t mixed;
    std::uint32_t of_3;
    std::uint32_t of_20;
  };
  const Pinned pinned[] = {
      {0, 0xe220a8397b1dcdafULL, 2, 16},
      {1, 0x910a2dec89025cc1ULL, 3, 6},
      {42, 0xbdd732262feb6e95ULL, 2, 14},
      {-1, 0xe4d971771b652c20ULL, 3, 17},
      {std::numeric_limits<std::int64_t>::max(), 0x2a67d7552e039ea7ULL, 1, 20},
  };
  for (const Pinned& rule : pinned) {
    SCOPED_TRACE(rule.rule_id);
    EXPECT_EQ(mix_rule_id(static_cast<std::uint64_t>(rule.rule_id)), rule.mixed);
    EXPECT_EQ(Shard::of(rule.rule_id, 3), rule.of_3);
    EXPECT_EQ(Shard::of(rule.rule_id, 20), rule.of_20);
    EXPECT_TRUE((Shard{.index = rule.of_3, .count = 3}.runs(rule.rule_id)));
    EXPECT_FALSE((Shard{.index = rule.of_3 % 3 + 1, .count = 3}.runs(rule.rule_id)));
    EXPECT_TRUE(Shard{}.runs(rule.rule_id));
  }
}

// Shards k of n together run every rule exactly once, the last shard as much as the others.
TEST(Shard, EachRuleRunsOnExactlyOneShardOfTheCount) {
  for (const std::uint32_t count : {1u, 2u, 4u, 20u, MAX_SHARDS}) {
    SCOPED_TRACE(count);
    std::vector<int> runs_on(count + 1, 0);
    for (std::int64_t id = 1; id <= 20'000; ++id) {
      int shards_running = 0;
      for (std::uint32_t index = 1; index <= count; ++index) {
        if ((Shard{.index = index, .count = count}).runs(id)) {
          ++shards_running;
          ++runs_on[index];
        }
      }
      ASSERT_EQ(shards_running, 1) << "rule " << id;
    }
    // With 20,000 rules, the last of 20 shards has some 1,000 and of 4096 some 5.
    EXPECT_GT(runs_on[count], 0);
  }
}

// Platforms number rules one after another; such ids must not pile up in a few shards.
TEST(Shard, SpreadsConsecutiveIdsEvenly) {
  constexpr std::uint32_t kShards = 20;
  constexpr int kRules = 100'000;
  std::array<int, kShards + 1> per_shard{};
  for (std::int64_t id = 1; id <= kRules; ++id) {
    ++per_shard.at(Shard::of(id, kShards));
  }
  EXPECT_EQ(per_shard[0], 0);
  const auto [least, most] = std::minmax_element(per_shard.begin() + 1, per_shard.end());
  // 5,000 expected each; a fair split stays within a few standard deviations (about 70).
  EXPECT_GT(*least, 4'700);
  EXPECT_LT(*most, 5'300);
}

TEST(Shard, ParsesAndLabels) {
  // The first and the last shard of a count are both shards, up to the largest count.
  for (const Shard expected : {Shard{.index = 7, .count = 4096}, Shard{.index = 1, .count = 1},
                               Shard{.index = 4, .count = 4}, Shard{.index = 1, .count = 4},
                               Shard{.index = 4096, .count = 4096}}) {
    const Result<Shard> shard = Shard::parse(expected.label());
    ASSERT_TRUE(shard) << expected.label() << ": " << shard.error().message();
    EXPECT_EQ(*shard, expected);
  }
  EXPECT_EQ((Shard{.index = 7, .count = 4096}).label(), "7/4096");
  for (const char* bad :
       {"", "/", "1/", "/3", "1/3/", "1//3", "+1/3", "1/3 ", "01234/5", "0/1", "2/1", "1/4097"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Shard::parse(bad));
  }
}

}  // namespace
}  // namespace ondrel
