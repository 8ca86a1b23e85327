#pragma once

#include <algorithm>
#include <string_view>

namespace ondrel::http {

// Whether a text can be sent as an HTTP header value and arrive unchanged (RFC 9110 field
// content, ASCII only): visible characters, with spaces and tabs only between them. A line
// break would end the header early, and a receiver strips blanks at either end.
inline bool is_header_value(std::string_view text) noexcept {
  const auto visible = [](char c) { return c > 0x20 && c < 0x7F; };
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  return !text.empty() && visible(text.front()) && visible(text.back()) &&
         std::all_of(text.begin(), text.end(), [&](char c) { return visible(c) || blank(c); });
}

}  // namespace ondrel::http
