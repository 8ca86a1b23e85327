#include "platform/amqp/transport.hpp"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/time.h>
#include <unistd.h>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/connect.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace ondrel::amqp::detail {

namespace {

using asio::experimental::awaitable_operators::operator||;
using asio::ip::tcp;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string endpoint_text(const BrokerAddress& address) {
  return fmt::format("{}:{}", address.host, address.port);
}

Error connect_error(const BrokerAddress& address, std::string_view reason) {
  return Error(fmt::format("Could not connect to {}: {}", endpoint_text(address), reason));
}

asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(const BrokerAddress& address,
                                                            asio::steady_timer& deadline) {
  std::error_code error;
  const asio::ip::address literal = asio::ip::make_address(address.host, error);
  if (!error) {
    co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, address.port)};
  }
  // getaddrinfo has no asynchronous form; asio runs it on a resolver thread of its own.
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto outcome =
      co_await (resolver.async_resolve(address.host, std::to_string(address.port), use_tuple) ||
                deadline.async_wait(use_tuple));
  if (outcome.index() == 1) {
    co_return std::unexpected(connect_error(address, amqp_error_string2(AMQP_STATUS_TIMEOUT)));
  }
  auto [resolve_error, results] = std::get<0>(std::move(outcome));
  if (resolve_error) {
    co_return std::unexpected(connect_error(address, resolve_error.message()));
  }
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) {
    endpoints.push_back(entry.endpoint());
  }
  co_return endpoints;
}

// A connected, non-blocking TCP socket, no longer owned by asio.
asio::awaitable<Result<int>> connect_tcp(const BrokerAddress& address, Deadline when) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, when);
  auto endpoints = co_await resolve(address, deadline);
  if (!endpoints) {
    co_return std::unexpected(std::move(endpoints.error()));
  }
  tcp::socket socket(co_await asio::this_coro::executor);
  auto outcome = co_await (asio::async_connect(socket, *endpoints, use_tuple) ||
                           deadline.async_wait(use_tuple));
  if (outcome.index() == 1) {
    co_return std::unexpected(connect_error(address, amqp_error_string2(AMQP_STATUS_TIMEOUT)));
  }
  if (auto [error, endpoint] = std::get<0>(outcome); error) {
    co_return std::unexpected(connect_error(address, error.message()));
  }
  std::error_code error;
  // Acknowledgements are small and each waits on the last; Nagle would hold them back.
  socket.set_option(tcp::no_delay(true), error);
  const int fd = socket.release(error);
  if (error) {
    co_return std::unexpected(connect_error(address, error.message()));
  }
  // rabbitmq-c expects a non-blocking socket, as it makes its own.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ||
      ::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
    ::close(fd);
    co_return std::unexpected(connect_error(address, std::strerror(errno)));
  }
  co_return fd;
}

timeval until(Deadline deadline) {
  const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                             std::chrono::steady_clock::duration::zero());
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  // Zero would mean "do not wait at all"; the library then gives up before it has begun.
  return timeval{.tv_sec = static_cast<time_t>(micros / 1000000),
                 .tv_usec = static_cast<suseconds_t>(std::max<long>(micros % 1000000, 1))};
}

// The completion of the helper thread's work, handed back to the awaiting coroutine's
// executor. Shared by the helper and the starter so that it survives whichever lets go last,
// and completes only once.
template <typename Handler>
struct HelperOutcome {
  explicit HelperOutcome(Handler handler)
      : work(asio::prefer(asio::get_associated_executor(handler),
                          asio::execution::outstanding_work.tracked)),
        handler(std::move(handler)) {}

  static void post(std::shared_ptr<HelperOutcome> self, int status) {
    auto executor = self->work;
    asio::post(executor, [self = std::move(self), status]() mutable {
      auto handler = std::move(*self->handler);
      self->handler.reset();
      self->work = asio::any_io_executor();
      std::move(handler)(status);
    });
  }

  asio::any_io_executor work;
  std::optional<Handler> handler;
};

// Runs the library's TCP connect and TLS handshake on a thread of their own: both wait on the
// socket inside the library until `timeout` has passed.
asio::awaitable<int> open_tls_on_helper(amqp_socket_t* socket, std::string host, int port,
                                        timeval timeout) {
  std::jthread helper;
  const int status = co_await asio::async_initiate<decltype(asio::use_awaitable), void(int)>(
      [&helper, socket, &host, port, timeout](auto handler) {
        using Outcome = HelperOutcome<decltype(handler)>;
        auto outcome = std::make_shared<Outcome>(std::move(handler));
        try {
          helper = std::jthread([outcome, socket, host, port, timeout]() mutable {
            const int opened = amqp_socket_open_noblock(socket, host.c_str(), port, &timeout);
            Outcome::post(std::move(outcome), opened);
          });
        } catch (const std::system_error&) {
          Outcome::post(std::move(outcome), AMQP_STATUS_SOCKET_ERROR);
        }
      },
      asio::use_awaitable);
  // The helper has posted its outcome and is only returning; this waits for no more than that.
  helper.join();
  co_return status;
}

asio::awaitable<Result<void>> open_tls(amqp_connection_state_t state, const BrokerAddress& address,
                                       const ConnectOptions& options, Deadline deadline) {
  amqp_socket_t* socket = amqp_ssl_socket_new(state);
  if (socket == nullptr) {
    co_return std::unexpected(connect_error(address, amqp_error_string2(AMQP_STATUS_SSL_ERROR)));
  }
  if (const int status = amqp_ssl_socket_set_cacert(socket, options.ca_file.c_str());
      status != AMQP_STATUS_OK) {
    co_return fail(fmt::format("Could not load the trusted certificates from {}: {}",
                               options.ca_file, amqp_error_string2(status)));
  }
  amqp_ssl_socket_set_verify_peer(socket, 1);
  amqp_ssl_socket_set_verify_hostname(socket, 1);
  const int status =
      co_await open_tls_on_helper(socket, address.host, address.port, until(deadline));
  if (status != AMQP_STATUS_OK) {
    co_return std::unexpected(connect_error(address, amqp_error_string2(status)));
  }
  co_return Result<void>{};
}

}  // namespace

Result<BrokerAddress> parse_url(const std::string& url) {
  std::vector<char> buffer(url.begin(), url.end());
  buffer.push_back('\0');
  amqp_connection_info parsed{};
  // The URL is left out of the message: it carries the password.
  if (const int status = amqp_parse_url(buffer.data(), &parsed); status != AMQP_STATUS_OK) {
    return fail(fmt::format("Invalid broker URL: {}", amqp_error_string2(status)));
  }
  if (parsed.port <= 0 || parsed.port > 65535) {
    return fail("Invalid broker URL: the port is out of range");
  }
  return BrokerAddress{.host = parsed.host,
                       .port = static_cast<std::uint16_t>(parsed.port),
                       .tls = parsed.ssl != 0,
                       .login = LoginSettings{.user = parsed.user,
                                              .password = parsed.password,
                                              .vhost = parsed.vhost,
                                              .heartbeat = std::nullopt}};
}

asio::awaitable<Result<void>> open_socket(amqp_connection_state_t state,
                                          const BrokerAddress& address,
                                          const ConnectOptions& options, Deadline deadline) {
  if (address.tls) {
    co_return co_await open_tls(state, address, options, deadline);
  }
  auto fd = co_await connect_tcp(address, deadline);
  if (!fd) {
    co_return std::unexpected(std::move(fd.error()));
  }
  amqp_socket_t* socket = amqp_tcp_socket_new(state);
  if (socket == nullptr) {
    ::close(*fd);
    co_return std::unexpected(library_error(AMQP_STATUS_NO_MEMORY));
  }
  amqp_tcp_socket_set_sockfd(socket, *fd);
  co_return Result<void>{};
}

}  // namespace ondrel::amqp::detail
