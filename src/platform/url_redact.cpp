#include "platform/url_redact.hpp"

namespace ondrel {
namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The length of a leading "scheme:" (RFC 3986: a letter, then letters, digits, "+", "-", "."),
// or 0 when the text does not start with one.
std::size_t scheme_length(std::string_view url) {
  if (url.empty() || !is_alpha(url.front())) {
    return 0;
  }
  for (std::size_t i = 1; i < url.size(); ++i) {
    const char c = url[i];
    if (c == ':') {
      return i + 1;
    }
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
      return 0;
    }
  }
  return 0;
}

}  // namespace

std::string redact_userinfo(std::string_view url) {
  const std::size_t scheme_end = scheme_length(url);
  if (scheme_end == 0) {
    return std::string(url);
  }
  // libcurl takes one slash after the scheme as readily as two.
  const std::size_t authority_start = url.find_first_not_of('/', scheme_end);
  // Passwords hold "@", "/", "?" and "#" unencoded often enough that the URL cannot tell
  // where the user information ends: everything up to the last "@" is hidden, even where
  // that "@" may belong to the path, so no reading of the URL finds a credential in the clear.
  const std::size_t at = url.rfind('@');
  if (authority_start == std::string_view::npos || at == std::string_view::npos ||
      at < authority_start) {
    return std::string(url);
  }
  std::string redacted(url.substr(0, authority_start));
  redacted.append("***:***");
  redacted.append(url.substr(at));
  return redacted;
}

}  // namespace ondrel
