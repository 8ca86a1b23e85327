#include "platform/scheduler/last_due.hpp"

#include <limits>

namespace ondrel {

std::optional<std::int64_t> last_due_between(const NextAfter& next_after, std::int64_t first,
                                             std::int64_t last) {
  if (first > last || first == std::numeric_limits<std::int64_t>::min()) {
    return std::nullopt;
  }
  const auto within = [&](std::int64_t after) {
    const std::optional<std::int64_t> due = next_after(after);
    // A rule that answers a second not after the one it was given has no due time there, as
    // the scheduler reads it too.
    return due && *due > after && *due <= last;
  };
  // The answer is next_after(x) for the greatest x in [first - 1, last - 1] whose next due
  // time is still at or before `last`.
  std::int64_t low = first - 1;
  if (!within(low)) {
    return std::nullopt;
  }
  std::int64_t high = last;  // never within: its next due time is after `last`
  while (high - low > 1) {
    const std::int64_t middle = low + (high - low) / 2;
    (within(middle) ? low : high) = middle;
  }
  return next_after(low);
}

}  // namespace ondrel
