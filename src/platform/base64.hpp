#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

// Strict Base64 decoding (RFC 4648): a text is accepted only in its one canonical form, so
// trailing bits that do not decode to zero and misplaced or missing padding are refused.
namespace ondrel::base64 {

// The URL-safe alphabet ("-" and "_") without padding, as JSON Web Tokens use it; any "="
// fails.
Result<std::string> decode_url_safe_unpadded(std::string_view text);

// The standard alphabet ("+" and "/") with the padding that makes the length a multiple of
// four.
Result<std::string> decode_standard_padded(std::string_view text);

}  // namespace ondrel::base64
