#include "platform/amqp/transport.hpp"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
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
#include <cerrno>
#include <cstdio>
#include <cstring>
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

// What the library's connect and TLS handshake gave, with the cause of a failure taken on the
// thread that ran them.
struct TlsOpened {
  int status = AMQP_STATUS_OK;
  FailureCause cause{};
};

// The completion of the helper thread's work, handed back to the awaiting coroutine's
// executor. Shared by the helper and the starter so that it survives whichever lets go last,
// and completes only once.
template <typename Handler>
struct HelperOutcome {
  explicit HelperOutcome(Handler handler)
      : work(asio::prefer(asio::get_associated_executor(handler),
                          asio::execution::outstanding_work.tracked)),
        handler(std::move(handler)) {}

  static void post(std::shared_ptr<HelperOutcome> self, TlsOpened opened) {
    auto executor = self->work;
    asio::post(executor, [self = std::move(self), opened]() mutable {
      auto handler = std::move(*self->handler);
      self->handler.reset();
      self->work = asio::any_io_executor();
      std::move(handler)(opened);
    });
  }

  asio::any_io_executor work;
  std::optional<Handler> handler;
};

// Runs the library's TCP connect and TLS handshake on a thread of their own: both wait on the
// socket inside the library until `timeout` has passed.
asio::awaitable<TlsOpened> open_tls_on_helper(amqp_socket_t* socket, std::string host, int port,
                                              timeval timeout) {
  std::jthread helper;
  const TlsOpened opened =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(TlsOpened)>(
          [&helper, socket, &host, port, timeout](auto handler) {
            using Outcome = HelperOutcome<decltype(handler)>;
            auto outcome = std::make_shared<Outcome>(std::move(handler));
            try {
              helper = std::jthread([outcome, socket, host, port, timeout]() mutable {
                clear_failure_cause();
                TlsOpened result{
                    .status = amqp_socket_open_noblock(socket, host.c_str(), port, &timeout)};
                if (result.status != AMQP_STATUS_OK) {
                  result.cause = take_failure_cause();
                }
                Outcome::post(std::move(outcome), result);
              });
            } catch (const std::system_error& error) {
              Outcome::post(std::move(outcome),
                            TlsOpened{.status = AMQP_STATUS_SOCKET_ERROR,
                                      .cause = {.error_number = error.code().value()}});
            }
          },
          asio::use_awaitable);
  // The helper has posted its outcome and is only returning; this waits for no more than that.
  helper.join();
  co_return opened;
}

// The reason of the first failed certificate check in a handshake, X509_V_OK while none.
struct VerifyRecord {
  long error = X509_V_OK;
};

// Checks the broker's chain as OpenSSL does by default and records why it failed: the
// library frees the TLS session on failure, and its verify result with it.
int verify_and_record(X509_STORE_CTX* store, void* argument) {
  const int verified = X509_verify_cert(store);
  auto* record = static_cast<VerifyRecord*>(argument);
  if (verified <= 0 && record->error == X509_V_OK) {
    record->error = X509_STORE_CTX_get_error(store);
  }
  return verified;
}

std::string ssl_error_text(unsigned long error) {
  if (ERR_SYSTEM_ERROR(error)) {
    return std::strerror(ERR_GET_REASON(error));
  }
  if (const char* reason = ERR_reason_error_string(error)) {
    return reason;
  }
  std::array<char, 256> text{};
  ERR_error_string_n(error, text.data(), text.size());
  return text.data();
}

// errno as left by a failed call; a non-blocking socket's "try again" is no cause.
bool telling_errno(int error_number) {
  return error_number != 0 && error_number != EAGAIN && error_number != EWOULDBLOCK &&
         error_number != EINPROGRESS;
}

Error tls_open_failure(const BrokerAddress& address, const TlsOpened& opened,
                       const VerifyRecord& verify) {
  const bool handshake_failed = opened.status == AMQP_STATUS_SSL_CONNECTION_FAILED ||
                                opened.status == AMQP_STATUS_SSL_PEER_VERIFY_FAILED;
  if (handshake_failed && verify.error != X509_V_OK) {
    return connect_error(address, fmt::format("certificate verify failed: {}",
                                              X509_verify_cert_error_string(verify.error)));
  }
  switch (opened.status) {
    case AMQP_STATUS_SOCKET_ERROR:
      // As the plain connection says it: "Connection refused".
      if (telling_errno(opened.cause.error_number)) {
        return connect_error(address, std::strerror(opened.cause.error_number));
      }
      break;
    case AMQP_STATUS_SSL_HOSTNAME_VERIFY_FAILED:
      return connect_error(address, fmt::format("{}: the broker's certificate is not for {}",
                                                amqp_error_string2(opened.status), address.host));
    default:
      break;
  }
  return connect_error(address, describe_failure(opened.status, opened.cause).message());
}

// Whether a file can be read, or why not, naming it.
Result<void> readable(const std::string& path, std::string_view what) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return fail(fmt::format("Could not read {} {}: {}", what, path, std::strerror(errno)));
  }
  std::fclose(file);
  return {};
}

Result<void> load_certificates(amqp_socket_t* socket, const ConnectOptions& options) {
  if (auto ca = readable(options.ca_file, "the trusted certificates from"); !ca) {
    return ca;
  }
  clear_failure_cause();
  if (const int status = amqp_ssl_socket_set_cacert(socket, options.ca_file.c_str());
      status != AMQP_STATUS_OK) {
    return fail(fmt::format("Could not load the trusted certificates from {}: {}", options.ca_file,
                            describe_failure(status, take_failure_cause()).message()));
  }
  if (options.cert_file.empty() && options.key_file.empty()) {
    return {};
  }
  if (options.cert_file.empty() || options.key_file.empty()) {
    return fail(fmt::format("A client certificate needs both a certificate and a key file; {}",
                            options.cert_file.empty() ? "only the key file is set"
                                                      : "only the certificate file is set"));
  }
  if (auto cert = readable(options.cert_file, "the client certificate"); !cert) {
    return cert;
  }
  if (auto key = readable(options.key_file, "the client key"); !key) {
    return key;
  }
  clear_failure_cause();
  if (const int status =
          amqp_ssl_socket_set_key(socket, options.cert_file.c_str(), options.key_file.c_str());
      status != AMQP_STATUS_OK) {
    return fail(fmt::format("Could not load the client certificate {} with the key {}: {}",
                            options.cert_file, options.key_file,
                            describe_failure(status, take_failure_cause()).message()));
  }
  return {};
}

asio::awaitable<Result<void>> open_tls(amqp_connection_state_t state, const BrokerAddress& address,
                                       const ConnectOptions& options, Deadline deadline) {
  amqp_socket_t* socket = amqp_ssl_socket_new(state);
  if (socket == nullptr) {
    co_return std::unexpected(connect_error(address, amqp_error_string2(AMQP_STATUS_SSL_ERROR)));
  }
  if (auto loaded = load_certificates(socket, options); !loaded) {
    co_return loaded;
  }
  amqp_ssl_socket_set_verify_peer(socket, 1);
  amqp_ssl_socket_set_verify_hostname(socket, 1);
  auto* context = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
  VerifyRecord verify;
  if (context != nullptr) {
    SSL_CTX_set_cert_verify_callback(context, verify_and_record, &verify);
  }
  const TlsOpened opened =
      co_await open_tls_on_helper(socket, address.host, address.port, until(deadline));
  // The record lives no longer than this call.
  if (context != nullptr) {
    SSL_CTX_set_cert_verify_callback(context, nullptr, nullptr);
  }
  if (opened.status == AMQP_STATUS_SOCKET_ERROR && !telling_errno(opened.cause.error_number)) {
    // The library's connect keeps the socket's error to itself (errno is only "in progress"):
    // one more attempt of our own learns it, "Connection refused" say.
    if (auto probe = co_await connect_tcp(address, deadline); !probe) {
      co_return std::unexpected(std::move(probe.error()));
    } else {
      ::close(*probe);
    }
  }
  if (opened.status != AMQP_STATUS_OK) {
    co_return std::unexpected(tls_open_failure(address, opened, verify));
  }
  co_return Result<void>{};
}

}  // namespace

FailureCause take_failure_cause() {
  FailureCause cause{.error_number = errno, .ssl_error = ERR_get_error()};
  ERR_clear_error();
  return cause;
}

void clear_failure_cause() {
  errno = 0;
  ERR_clear_error();
}

Error describe_failure(int status, const FailureCause& cause) {
  std::string text = amqp_error_string2(status);
  const bool tls = status == AMQP_STATUS_SSL_ERROR || status == AMQP_STATUS_SSL_CONNECTION_FAILED;
  if (tls && cause.ssl_error != 0) {
    text += ": " + ssl_error_text(cause.ssl_error);
  } else if ((tls || status == AMQP_STATUS_SOCKET_ERROR) && telling_errno(cause.error_number)) {
    text += ": ";
    text += std::strerror(cause.error_number);
  }
  return Error(std::move(text));
}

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
  return BrokerAddress{
      .host = parsed.host,
      .port = static_cast<std::uint16_t>(parsed.port),
      .tls = parsed.ssl != 0,
      .login =
          LoginSettings{.user = parsed.user, .password = parsed.password, .vhost = parsed.vhost}};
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
