#pragma once

#include <amqp.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/amqp/connection.hpp"
#include "platform/amqp/handshake.hpp"

// Everything up to the AMQP login: reading the URL, and opening the socket rabbitmq-c then
// speaks through.
namespace ondrel::amqp::detail {

struct BrokerAddress {
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;
  LoginSettings login;
};

Result<BrokerAddress> parse_url(const std::string& url);

using Deadline = std::chrono::steady_clock::time_point;

// Gives `state` a socket connected to the broker, by `deadline`. A plain connection is made by
// asio and handed to rabbitmq-c. For TLS rabbitmq-c must open the socket itself, and its TLS
// handshake waits on the socket with no way to resume it later, so that step runs on a helper
// thread of its own and its outcome is posted back; the caller's threads never wait.
asio::awaitable<Result<void>> open_socket(amqp_connection_state_t state,
                                          const BrokerAddress& address,
                                          const ConnectOptions& options, Deadline deadline);

// What rabbitmq-c hides behind "a socket error occurred" and "a SSL error occurred": errno
// and the first entry of OpenSSL's error queue. Both belong to the thread, so the cause must
// be taken on the thread of the failed call, right after it; taking it empties the queue.
struct FailureCause {
  int error_number = 0;
  unsigned long ssl_error = 0;
};
FailureCause take_failure_cause();
// Clears errno and OpenSSL's error queue before a library call, so that what is found after it
// is that call's.
void clear_failure_cause();

// The library's text for `status` with its cause, e.g. "a socket error occurred: Connection
// reset by peer", "a SSL error occurred: unexpected eof while reading".
Error describe_failure(int status, const FailureCause& cause);

}  // namespace ondrel::amqp::detail
