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

}  // namespace ondrel::amqp::detail
