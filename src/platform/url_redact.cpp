#include "platform/url_redact.hpp"

namespace ondrel {

std::string redact_userinfo(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return std::string(url);
  }
  const std::size_t authority_start = scheme_end + 3;
  const std::size_t authority_end = url.find_first_of("/?#", authority_start);
  const std::string_view authority = url.substr(authority_start, authority_end - authority_start);
  // The last "@" ends the user information: a password may itself hold an unencoded "@".
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    return std::string(url);
  }
  std::string redacted(url.substr(0, authority_start));
  redacted.append("***:***");
  redacted.append(url.substr(authority_start + at));
  return redacted;
}

}  // namespace ondrel
