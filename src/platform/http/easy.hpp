#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/http/message.hpp"
#include "platform/http/proxy.hpp"

// A libcurl easy handle carrying the options every request of the engine shares, so a request
// only has to set what is its own (URL, method, headers, body, proxy).
namespace ondrel::http::detail {

// The engine's options that are the same for every request.
struct TransferSettings {
  std::chrono::milliseconds timeout;
  std::string ca_file;
  ProxySettings proxy;
  std::size_t max_body_bytes;
};

// The socket callbacks of the loop that runs the handle: it opens and closes every connection
// socket itself so that it can watch each one for the socket's whole life.
struct SocketHooks {
  curl_opensocket_callback open;
  curl_closesocket_callback close;
  void* context;
};

class EasyHandle {
 public:
  static Result<std::unique_ptr<EasyHandle>> create(const TransferSettings& settings,
                                                    const SocketHooks& hooks);
  ~EasyHandle();
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;

  CURL* get() const noexcept { return curl_; }

  // The request headers as libcurl takes them, valid until the next call. Fails on a header
  // that cannot be sent as given. The list's lines and nodes are the handle's own and are
  // rewritten in place: most requests differ from the one before in a header (an event's key),
  // and a list made with curl_slist_append cost two allocations a header every time.
  Result<curl_slist*> header_list(const std::vector<Header>& headers);

  // libcurl's own description of the last failure; empty when it gave none.
  std::string_view error_text() const noexcept { return error_; }
  void clear_error() noexcept { error_[0] = '\0'; }

 private:
  explicit EasyHandle(CURL* curl) : curl_(curl) { clear_error(); }
  CURLcode configure(const TransferSettings& settings, const SocketHooks& hooks);

  CURL* curl_;
  char error_[CURL_ERROR_SIZE];
  // libcurl only reads a header list, and its nodes may be anyone's; these keep their
  // capacity from request to request.
  std::vector<std::string> header_lines_;
  std::vector<curl_slist> header_nodes_;
};

}  // namespace ondrel::http::detail
