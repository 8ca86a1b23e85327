#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "rules/shard.hpp"

// Where an interval rule's firings fall in time. From its start, each instance fires a rule at
// its own phase, so two instances of a group disagree on a rule's due seconds (and on the
// keys made of them), and a failover shifts the rule's rhythm. On the epoch grid every
// instance, and every restart, fires a rule at the same seconds, and the rules of a large
// start are spread over their period instead of all coming due in its last second.
namespace ondrel {

enum class IntervalGrid {
  // The first firing one period after the timer starts.
  Start,
  // Due at the Unix epoch plus whole periods plus the rule's phase.
  Epoch,
};

// The name ONDREL_INTERVAL_GRID takes: "start" or "epoch".
constexpr std::string_view name_of(IntervalGrid grid) noexcept {
  return grid == IntervalGrid::Epoch ? "epoch" : "start";
}

constexpr std::optional<IntervalGrid> interval_grid_named(std::string_view name) noexcept {
  for (const IntervalGrid grid : {IntervalGrid::Start, IntervalGrid::Epoch}) {
    if (name == name_of(grid)) {
      return grid;
    }
  }
  return std::nullopt;
}

// Taken into the rule id before it is mixed, so that the phase is not a function of the shard
// (which mixes the bare id): with 10 shards and 10-second rules, one shard's rules would
// otherwise all share one phase. The bytes are "interval" in ASCII.
inline constexpr std::uint64_t INTERVAL_PHASE_SALT = 0x696E74657276616CULL;

// Seconds past each whole period since the epoch at which the rule is due on the epoch grid,
// 0 to period - 1; documented in docs/timers.md, and pinned by a test, because every instance of a
// group must compute the same. A period of 0 has none and gives 0.
constexpr std::uint64_t interval_phase(std::int64_t rule_id,
                                       std::uint64_t period_seconds) noexcept {
  if (period_seconds == 0) {
    return 0;
  }
  return mix_rule_id(static_cast<std::uint64_t>(rule_id) ^ INTERVAL_PHASE_SALT) % period_seconds;
}

}  // namespace ondrel
