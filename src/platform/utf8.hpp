#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ondrel::utf8 {

// Length of the valid UTF-8 sequence at the start of `text`, or 0 when it is not one
// (overlong forms, surrogates and code points past U+10FFFF are invalid).
std::size_t sequence_length(std::string_view text) noexcept;

bool is_valid(std::string_view text) noexcept;

// Each maximal invalid subsequence becomes U+FFFD, as text decoders conventionally do.
std::string lossy(std::string_view text);

}  // namespace ondrel::utf8
