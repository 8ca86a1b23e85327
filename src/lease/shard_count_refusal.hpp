#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What the broker's refusal of the group's count queue says (see shard_count.hpp): pure, so the
// reading of the broker's words is tested without a broker.
namespace ondrel {

// The declaration argument that carries the count. The broker compares it when the queue is
// declared again, and the queue keeps at most that many messages, which is harmless: nothing
// is ever published to it.
inline constexpr std::string_view SHARD_COUNT_ARGUMENT = "x-max-length";

// The group's count that a refusal names as the queue's current value, from the broker's
// "406 PRECONDITION_FAILED - inequivalent arg 'x-max-length' for queue 'Q' in vhost '/':
// received '3' but current is '2'" (or "... current is the value '2' of type 'long'"); none
// for any other failure, or a value that is no shard count.
std::optional<std::uint32_t> group_count_in_refusal(std::string_view text);

// The operator's line, as the log and the readiness probe say it.
std::string shard_count_mismatch(const std::string& group, std::uint32_t group_count,
                                 std::uint32_t own_count);

}  // namespace ondrel
