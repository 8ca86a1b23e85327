#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <string>

#include "platform/amqp/connection.hpp"
#include "platform/amqp/endpoints.hpp"
#include "platform/error.hpp"

// One round over a cluster's addresses: for a client that must reach some node now, not wait
// for the one it used last.
namespace ondrel::amqp {

// Tries every address once, from the current one, until one answers; the endpoints are then
// left at the one that answered, or past the last that failed. `failed`, when given, hears of
// each address that did not answer. The error is the last address's.
asio::awaitable<Result<Connection>> connect_in_turn(
    Endpoints& endpoints, ConnectOptions options,
    std::function<void(const std::string& url, const Error& why)> failed = {});

}  // namespace ondrel::amqp
