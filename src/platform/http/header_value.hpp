#pragma once

#include <algorithm>
#include <optional>
#include <string>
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

// The text as a Structured Field string (RFC 8941): in double quotes, with every '"' and '\'
// escaped by a backslash. None when the text holds a character such a string cannot carry,
// anything outside the printable ASCII range 0x20 to 0x7E.
inline std::optional<std::string> structured_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    if (c < 0x20 || c > 0x7E) {
      return std::nullopt;
    }
    if (c == '"' || c == '\\') {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace ondrel::http
