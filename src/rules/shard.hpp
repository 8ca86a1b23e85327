#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

// Which rules an instance runs when several share the work: shard `index` of `count`. A rule
// belongs to one shard, by a hash of its id that every instance computes alike, so instances
// with the same count split the rules without talking to each other.
namespace ondrel {

inline constexpr std::uint32_t MAX_SHARDS = 4096;

// splitmix64's finaliser: a documented, stable mix of all 64 bits, so ids that differ only in
// their low bits (consecutive ids, as platforms hand them out) spread evenly.
constexpr std::uint64_t mix_rule_id(std::uint64_t id) noexcept {
  std::uint64_t z = id + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

struct Shard {
  std::uint32_t index = 1;  // 1 to count
  std::uint32_t count = 1;

  // "k/n", with 1 <= k <= n <= MAX_SHARDS.
  static Result<Shard> parse(std::string_view text);

  // The shard, 1 to `count`, that runs the rule.
  static constexpr std::uint32_t of(std::int64_t rule_id, std::uint32_t count) noexcept {
    return static_cast<std::uint32_t>(mix_rule_id(static_cast<std::uint64_t>(rule_id)) % count) + 1;
  }
  constexpr bool runs(std::int64_t rule_id) const noexcept {
    return count == 1 || of(rule_id, count) == index;
  }
  // "k/n", as logs and metrics show it.
  std::string label() const;

  bool operator==(const Shard&) const = default;
};

}  // namespace ondrel
