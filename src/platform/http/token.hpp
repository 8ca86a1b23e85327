#pragma once

#include <algorithm>
#include <string_view>

namespace ondrel::http::detail {

// RFC 9110 token characters: the only ones allowed in a method or a header name.
inline bool is_token(std::string_view text) noexcept {
  constexpr std::string_view punctuation = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           punctuation.find(c) != std::string_view::npos;
  });
}

}  // namespace ondrel::http::detail
