#include "platform/http/easy.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/http/token.hpp"

namespace ondrel::http::detail {

namespace {

// A line break in a value would end the header early and let the rest pose as headers of
// its own; libcurl sends values as they are.
bool is_header_value(std::string_view text) noexcept {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Result<void> check_header(const Header& header) {
  if (!is_token(header.name)) {
    return fail("Invalid HTTP header name");
  }
  // The value may be a secret (a bearer token): name the header only.
  if (!is_header_value(header.value)) {
    return fail(fmt::format("Invalid value of HTTP header {}", header.name));
  }
  return {};
}

// "Name:" with nothing after it would tell libcurl to drop the header; "Name;" sends it empty.
void write_header_line(std::string& line, const Header& header) {
  line.assign(header.name);
  if (header.value.empty()) {
    line.push_back(';');
  } else {
    line.append(": ").append(header.value);
  }
}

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

Result<curl_slist*> EasyHandle::header_list(const std::vector<Header>& headers) {
  for (const Header& header : headers) {
    if (Result<void> checked = check_header(header); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  if (header_lines_.size() < headers.size()) {
    header_lines_.resize(headers.size());
  }
  header_nodes_.resize(headers.size());
  curl_slist* next = nullptr;
  for (std::size_t i = headers.size(); i-- > 0;) {
    write_header_line(header_lines_[i], headers[i]);
    header_nodes_[i] = curl_slist{.data = header_lines_[i].data(), .next = next};
    next = &header_nodes_[i];
  }
  return next;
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
