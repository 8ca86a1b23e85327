#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

// The registry's reason phrase of a status code, or nothing for a code without one.
std::optional<std::string_view> reason_phrase(long code) noexcept;

// The code in decimal, a space and its reason phrase ("403 Forbidden"), or
// "<unknown status code>" in place of the phrase ("599 <unknown status code>").
std::string status_text(long code);

}  // namespace ondrel
