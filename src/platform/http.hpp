#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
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
};

struct Request {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<Header> headers;
  std::string body;
};

struct Response {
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
  // A CA bundle to trust instead of the system store (tests only).
  std::string ca_file;
};

class Engine {
 public:
  // Fails only when libcurl or the loop threads cannot be set up.
  static Result<std::shared_ptr<Engine>> create(Options options = {});

  virtual ~Engine() = default;

  // Sends one request. A failure before the response head arrived (connection refused,
  // time-out, TLS failure, bad URL) is the error; completes on the caller's executor.
  virtual asio::awaitable<Result<Response>> send(Request request) = 0;
};

}  // namespace ondrel::http
