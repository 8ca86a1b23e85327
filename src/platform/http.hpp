#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.hpp"

// The process's HTTP client: libcurl's multi socket interface driven by asio, so no thread
// ever waits on a request and any number of requests from any task run at once.
namespace ondrel::http {

struct Header {
  std::string name;
  std::string value;

  bool operator==(const Header&) const = default;
};

struct Request {
  std::string method;  // "GET" or "POST"; other methods are sent as given
  std::string url;
  std::vector<Header> headers;
  std::string body;
};

struct Response {
  // The status of the final response, after redirects.
  long status = 0;
  // The body read to its end, or why it could not be (the connection dropped or the
  // request's time-out passed after the response head had arrived).
  Result<std::string> body = std::string();
};

struct Options {
  // For the whole request, redirects included, from sending until the body has been read.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
  // Number of curl multi handles, each on its own loop thread; 0 lets the engine choose.
  unsigned handles = 0;
  // Idle connections each handle keeps for reuse.
  unsigned pooled_connections = 512;
  // A longer response body ends the request with a body error instead of exhausting memory.
  std::size_t max_body_bytes = std::size_t(64) << 20;
  // A CA bundle to trust instead of the system store (tests only).
  std::string ca_file = {};
};

class Engine {
 public:
  // Fails only when libcurl or the loop threads cannot be set up. The proxy variables of the
  // environment are read here, once.
  static Result<std::shared_ptr<Engine>> create(Options options = {});

  // Requests still in flight complete with an error on their callers' executors.
  virtual ~Engine() = default;

  // Sends one request. A failure before the response head arrived (connection refused,
  // time-out, TLS failure, bad URL or header) is the error; completes on the caller's
  // executor. Safe to call from any thread; honours per-operation cancellation.
  virtual asio::awaitable<Result<Response>> send(Request request) = 0;

  // The number of multi handles in use (Options::handles, or the engine's own choice).
  virtual unsigned handles() const noexcept = 0;
};

}  // namespace ondrel::http
