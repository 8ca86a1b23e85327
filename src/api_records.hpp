#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "rules.hpp"

// Readers of the platform API's answers; each takes the whole body text, so errors carry
// positions within it.
namespace ondrel {

// The largest answer body the readers take. Reading costs a multiple of the size, at worst
// about 32 times (an array of empty objects, each a map of its own once read), so the bound
// keeps any answer below 256 MiB while it is read; a rule listing of 6 MiB holds tens of
// thousands of rules.
inline constexpr std::size_t MAX_ANSWER_BYTES = std::size_t(6) << 20;

// {"token": ..., "expires_at": ...} at the top level, not wrapped in "data".
struct RefreshTokenResponse {
  std::string token;
  std::string expires_at;
};

// {"data": [rule, ...]}
Result<std::vector<Rule>> read_rules_response(const std::string& body);

// {"data": {"id": n}}: the new event's identifier.
Result<std::int64_t> read_create_event_response(const std::string& body);

Result<RefreshTokenResponse> read_refresh_token_response(const std::string& body);

}  // namespace ondrel
