/*
 * Listens on one address and spreads the accepted connections over several event loops, one thread
 * to each. listen gives back a bound server whose port is known but which accepts nothing until
 * start launches the accept coroutine on the first loop and runs them all. stop, which the
 * destructor also calls, halts the loops and joins their threads before closing the acceptor.
 */
#include "http_server.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "http_connection.hpp"

namespace standin {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// After a failed accept (out of file descriptors, say) the listener waits this long, so it
// does not spin while the condition lasts.
constexpr auto kAcceptPause = 20ms;

ondrel::Result<tcp::endpoint> endpoint_of(const std::string& host, unsigned short port) {
  asio::error_code error;
  const asio::ip::address address = asio::ip::make_address(host, error);
  if (error) {
    return ondrel::fail(fmt::format("{} is not an IP address", host));
  }
  return tcp::endpoint(address, port);
}

}  // namespace

Server::Server(const ServerOptions& options, Handlers handlers)
    : handlers_(std::move(handlers)), limits_(options.limits) {
  // There is at least one loop even for 0 threads, since the acceptor and start use the first. The
  // work guards keep run from returning while a loop has no connections.
  for (unsigned i = 0; i < std::max(1u, options.threads); ++i) {
    loops_.push_back(std::make_unique<asio::io_context>(1));
    keep_running_.push_back(asio::make_work_guard(*loops_.back()));
  }
  acceptor_ = std::make_unique<tcp::acceptor>(*loops_.front());
}

ondrel::Result<std::unique_ptr<Server>> Server::listen(const ServerOptions& options,
                                                       Handlers handlers) {
  auto endpoint = endpoint_of(options.host, options.port);
  if (!endpoint) {
    return std::unexpected(std::move(endpoint.error()));
  }
  std::unique_ptr<Server> server(new Server(options, std::move(handlers)));
  tcp::acceptor& acceptor = *server->acceptor_;
  asio::error_code error;
  // Each step runs only if those before it succeeded, so the error reported is that of the first
  // failure. The address reuse option must be set before bind to have effect.
  acceptor.open(endpoint->protocol(), error);
  if (!error) {
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  }
  if (!error) {
    acceptor.bind(*endpoint, error);
  }
  if (!error) {
    // Hundreds of clients connecting at once must not overflow the queue of pending ones.
    acceptor.listen(tcp::acceptor::max_listen_connections, error);
  }
  if (!error) {
    // Read back from the socket because port 0 lets the system choose one.
    server->port_ = acceptor.local_endpoint(error).port();
  }
  if (error) {
    return ondrel::fail(
        fmt::format("cannot listen on {}:{}: {}", options.host, options.port, error.message()));
  }
  return server;
}

Server::~Server() {
  stop();
}

void Server::start() {
  asio::co_spawn(*loops_.front(), accept_connections(), asio::detached);
  for (auto& loop : loops_) {
    threads_.emplace_back([&loop] { loop->run(); });
  }
}

void Server::stop() {
  // No thread may still use the acceptor when it is closed, so the joins come first. A second call
  // finds no threads and does no harm, but a call from a loop thread would try to join itself.
  keep_running_.clear();
  for (auto& loop : loops_) {
    loop->stop();
  }
  for (auto& thread : threads_) {
    thread.join();
  }
  threads_.clear();
  if (acceptor_) {
    asio::error_code ignored;
    acceptor_->close(ignored);
  }
}

// Connections are dealt out to the loops in turn; each stays on its loop for its life.
asio::awaitable<void> Server::accept_connections() {
  asio::steady_timer pause(*loops_.front());
  for (std::size_t turn = 0;; ++turn) {
    // The loop is chosen before the accept, as the new socket is bound to it. Three loops are used
    // in the order 0, 1, 2, 0; a failed accept also uses up a turn.
    asio::io_context& loop = *loops_[turn % loops_.size()];
    auto [error, socket] =
        co_await acceptor_->async_accept(loop, asio::experimental::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted || !acceptor_->is_open()) {
      co_return;
    }
    if (error) {
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      continue;
    }
    const std::uint64_t connection = ++connections_;
    // Handlers and limits go by reference, so they must outlive the coroutine. They are declared
    // before the loops and therefore destroyed after them.
    asio::co_spawn(loop, serve_connection(std::move(socket), handlers_, limits_, connection),
                   asio::detached);
  }
}

}  // namespace standin
