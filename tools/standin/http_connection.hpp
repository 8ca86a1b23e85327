#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>

#include "http_request.hpp"
#include "http_server.hpp"

namespace standin {

// Reads requests from one connection and writes their answers, in order, until the peer
// closes, a request asks to close, or a request cannot be read (answered, then closed).
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, const Handlers& handlers,
                                       const Limits& limits, std::uint64_t connection);

}  // namespace standin
