#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_set>

// The firings skipped since the last report: how many, of how many rules, and since when.
// Pure: the caller brings the time and does the reporting.
namespace ondrel {

class SkipTally {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Summary {
    std::uint64_t firings;
    std::size_t rules;
    // From the first skip noted to the summary.
    std::chrono::steady_clock::duration span;

    bool operator==(const Summary&) const = default;
  };

  // Notes a skipped firing of the rule. True for the first one since the last summary: the
  // caller then arranges for the next summary.
  bool add(std::int64_t rule_id, TimePoint now);

  // What was noted since the last summary, or none when nothing was; the tally starts afresh.
  std::optional<Summary> take(TimePoint now);

 private:
  std::uint64_t firings_ = 0;
  std::unordered_set<std::int64_t> rules_;
  TimePoint since_{};
};

}  // namespace ondrel
