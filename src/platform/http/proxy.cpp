#include "platform/http/proxy.hpp"

#include <strings.h>
#include <cstdlib>
#include <initializer_list>

namespace ondrel::http {

namespace {

// The first of `names` that is set wins, even when it is set to nothing: an empty proxy
// variable means "connect directly", as it does for libcurl.
std::string first_set(const EnvironmentReader& getenv, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (const char* value = getenv(name)) {
      return value;
    }
  }
  return {};
}

bool is_https(std::string_view url) noexcept {
  constexpr std::string_view scheme = "https:";
  return url.size() >= scheme.size() && strncasecmp(url.data(), scheme.data(), scheme.size()) == 0;
}

}  // namespace

const std::string& ProxySettings::proxy_for(std::string_view url) const noexcept {
  return is_https(url) ? for_https : for_http;
}

ProxySettings read_proxy_settings(const EnvironmentReader& getenv) {
  ProxySettings settings;
  settings.for_http = first_set(getenv, {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
  settings.for_https = first_set(getenv, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  settings.no_proxy = first_set(getenv, {"no_proxy", "NO_PROXY"});
  return settings;
}

ProxySettings read_proxy_settings() {
  return read_proxy_settings([](const char* name) { return std::getenv(name); });
}

}  // namespace ondrel::http
