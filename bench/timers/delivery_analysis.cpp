/*
 * Reduces a list of arrived events to counts and lateness figures. The caller's due_of gives an
 * event its due second; events without one, or due outside the window, are left out. Repeats of a
 * (rule, count) pair only raise the duplicate count, and the earliest arrival for each (rule, due
 * second) pair feeds the percentiles. put_delivery then copies the result into a Figures under a
 * common prefix.
 */
#include "delivery_analysis.hpp"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "measure.hpp"

namespace timerbench {
namespace {

// Keys stay distinct while both values fit in 32 bits: rule 2 with second value 5 gives
// 0x200000005.
std::uint64_t pair_key(std::int64_t rule, std::uint64_t second_or_count) {
  return (static_cast<std::uint64_t>(rule) << 32) ^ second_or_count;
}

}  // namespace

Delivery analyse_delivery(const std::vector<ArrivedEvent>& events, Window window,
                          const DueOf& due_of, std::uint64_t expected) {
  Delivery delivery{.expected = expected};
  std::unordered_map<std::uint64_t, double> first_arrival;  // by (rule, due second)
  std::unordered_set<std::uint64_t> counts_seen;            // by (rule, execution count)
  first_arrival.reserve(expected);
  counts_seen.reserve(expected);
  for (const ArrivedEvent& event : events) {
    const std::optional<std::int64_t> due = due_of(event);
    if (!due || !window.holds(*due)) {
      continue;
    }
    if (!counts_seen.insert(pair_key(event.rule, event.count)).second) {
      ++delivery.duplicated;
      continue;
    }
    const double lateness = event.arrived_at - static_cast<double>(*due);
    auto [entry, inserted] =
        first_arrival.emplace(pair_key(event.rule, static_cast<std::uint64_t>(*due)), lateness);
    // Different counts of a rule can share a due second, so the smaller lateness wins whatever the
    // order of the events.
    if (!inserted && lateness < entry->second) {
      entry->second = lateness;
    }
  }
  delivery.delivered = first_arrival.size();
  std::vector<double> lateness_ms;
  lateness_ms.reserve(first_arrival.size());
  for (const auto& [key, seconds] : first_arrival) {
    lateness_ms.push_back(seconds * 1e3);
  }
  delivery.p50_ms = percentile(lateness_ms, 0.50);
  delivery.p99_ms = percentile(lateness_ms, 0.99);
  // percentile has sorted the vector in place, so the last element is the largest; this must stay
  // after those calls.
  delivery.max_ms = lateness_ms.empty() ? 0 : lateness_ms.back();
  return delivery;
}

void put_delivery(Figures& figures, const char* prefix, const Delivery& delivery) {
  auto put = [&](const char* name, double value) {
    figures.set(fmt::format("{}_{}", prefix, name), value);
  };
  put("expected", static_cast<double>(delivery.expected));
  put("delivered", static_cast<double>(delivery.delivered));
  put("lost", static_cast<double>(delivery.lost()));
  put("duplicated", static_cast<double>(delivery.duplicated));
  put("share", delivery.share());
  put("p50_ms", delivery.p50_ms);
  put("p99_ms", delivery.p99_ms);
  put("max_ms", delivery.max_ms);
}

}  // namespace timerbench
