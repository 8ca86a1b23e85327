#include "platform/http_easy.hpp"

#include <fmt/format.h>

namespace ondrel::http::detail {

namespace {

// Redirects past this many end the request with libcurl's "Maximum (10) redirects followed".
constexpr long MAX_REDIRECTS = 10;

}  // namespace

Result<std::unique_ptr<EasyHandle>> EasyHandle::create(const TransferSettings& settings,
                                                       const SocketHooks& hooks) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    return fail("curl_easy_init failed");
  }
  std::unique_ptr<EasyHandle> handle(new EasyHandle(curl));
  if (CURLcode code = handle->configure(settings, hooks); code != CURLE_OK) {
    return fail(fmt::format("Failed to configure a curl handle: {}", curl_easy_strerror(code)));
  }
  return handle;
}

EasyHandle::~EasyHandle() {
  curl_easy_cleanup(curl_);
}

CURLcode EasyHandle::configure(const TransferSettings& settings, const SocketHooks& hooks) {
  // Stops at the first option libcurl refuses; each call returns CURLE_OK on success.
  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) {
      code = curl_easy_setopt(curl_, option, value);
    }
  };
  set(CURLOPT_ERRORBUFFER, error_);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  // Only a backstop: libcurl restarts this at every redirect hop, so the loop keeps the real
  // deadline of each request itself.
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count()));
  // An HTTP client has no business reading file:// or talking other protocols, even when a
  // server redirects it there.
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.ca_file.empty()) {
    set(CURLOPT_CAINFO, settings.ca_file.c_str());
  }
  // Set even when empty, so that libcurl does not consult the environment on its own.
  set(CURLOPT_NOPROXY, settings.proxy.no_proxy.c_str());
  // A proxy's answer to CONNECT is not the response; keep it away from the header callback.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_OPENSOCKETFUNCTION, hooks.open);
  set(CURLOPT_OPENSOCKETDATA, hooks.context);
  set(CURLOPT_CLOSESOCKETFUNCTION, hooks.close);
  set(CURLOPT_CLOSESOCKETDATA, hooks.context);
  return code;
}

}  // namespace ondrel::http::detail
