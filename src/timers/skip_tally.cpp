/*
 * Gathers skips between reports; a zero count marks the tally empty, so the first skip after each
 * take stamps the start of a new span.
 */
#include "timers/skip_tally.hpp"

namespace ondrel {

bool SkipTally::add(std::int64_t rule_id, TimePoint now) {
  const bool first = firings_ == 0;
  if (first) {
    since_ = now;
  }
  ++firings_;
  rules_.insert(rule_id);
  return first;
}

std::optional<SkipTally::Summary> SkipTally::take(TimePoint now) {
  if (firings_ == 0) {
    return std::nullopt;
  }
  const Summary summary{.firings = firings_, .rules = rules_.size(), .span = now - since_};
  firings_ = 0;
  rules_.clear();
  return summary;
}

}  // namespace ondrel
