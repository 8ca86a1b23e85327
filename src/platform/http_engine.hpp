#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "platform/error.hpp"
#include "platform/http.hpp"

// The process's HTTP client: libcurl's multi socket interface driven by asio, so no thread
// ever waits on a request and any number of requests from any task run at once.
namespace ondrel::http {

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
