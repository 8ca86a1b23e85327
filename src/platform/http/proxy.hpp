#pragma once

#include <functional>
#include <string>
#include <string_view>

// Which proxy each request goes through, decided once from the environment when the engine is
// built, so that requests never read the environment while another thread may be changing it.
namespace ondrel::http {

struct ProxySettings {
  // A proxy URL, or empty to connect directly.
  std::string for_http;
  std::string for_https;
  // The hosts that bypass the proxy, in libcurl's NO_PROXY syntax; empty bypasses none.
  std::string no_proxy;

  // The proxy for a request to `url`, chosen by its scheme.
  const std::string& proxy_for(std::string_view url) const noexcept;
};

using EnvironmentReader = std::function<const char*(const char*)>;

// Reads http_proxy, HTTP_PROXY, https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY, no_proxy and
// NO_PROXY, the lower-case form first. Unlike libcurl, which ignores upper-case HTTP_PROXY,
// this honours it for http URLs when http_proxy is absent.
ProxySettings read_proxy_settings(const EnvironmentReader& getenv);
ProxySettings read_proxy_settings();

}  // namespace ondrel::http
