#pragma once

#include <cstdint>
#include <optional>

#include "platform/scheduler/schedule.hpp"

// Looking back along a calendar rule, which itself only looks forward.
namespace ondrel {

// The last due second of `next_after` in [first, last], or none when none falls there. A
// binary search over next_after, which never decreases: about 40 of its calls for any span,
// where stepping forward would take one per due time (86,400 for a day of every second).
std::optional<std::int64_t> last_due_between(const NextAfter& next_after, std::int64_t first,
                                             std::int64_t last);

}  // namespace ondrel
