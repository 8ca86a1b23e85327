#pragma once

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_request.hpp"
#include "http_response.hpp"
#include "platform/error.hpp"

// A small HTTP/1.1 server: keep-alive connections, Content-Length bodies, requests on one
// connection answered in order. Each thread runs its own event loop and owns the connections
// handed to it, so nothing on the path of a request is shared between threads but what the
// handlers share themselves.
namespace standin {

// What a handler learns about a request besides the request itself.
struct Exchange {
  std::uint64_t connection = 0;  // counts up from 1 in the order connections were accepted
  bool from_loopback = false;
  std::chrono::system_clock::time_point arrived_at{};  // when the whole request had arrived
};

// Called on the loop threads, several at a time.
struct Handlers {
  std::function<Response(const Request&, const Exchange&)> answer;
  // A request that could not be read; the server answers `error.status` and closes.
  std::function<void(const Exchange&, const HeadError&)> refused;
};

struct ServerOptions {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  unsigned threads = 1;
  Limits limits{};
};

class Server {
 public:
  // Binds and listens; requests are served once `start` has run.
  static ondrel::Result<std::unique_ptr<Server>> listen(const ServerOptions& options,
                                                        Handlers handlers);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  unsigned short port() const { return port_; }
  unsigned threads() const { return static_cast<unsigned>(loops_.size()); }

  void start();
  // Stops listening, ends every connection and joins the threads.
  void stop();

 private:
  Server(const ServerOptions& options, Handlers handlers);
  asio::awaitable<void> accept_connections();

  Handlers handlers_;
  Limits limits_;
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::vector<std::thread> threads_;
  std::atomic<std::uint64_t> connections_ = 0;
  unsigned short port_ = 0;
};

}  // namespace standin
