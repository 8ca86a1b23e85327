#include "http_connection.hpp"

#include <fmt/format.h>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <exception>
#include <vector>

namespace standin {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::size_t kReadChunk = 8 * 1024;
constexpr auto kDrainTime = 1s;
constexpr std::size_t kMaxDrainBytes = 1024 * 1024;

// Bytes received and not yet consumed; consumed bytes are reclaimed before the buffer grows.
class ReceiveBuffer {
 public:
  std::string_view data() const { return {storage_.data() + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }

  void consume(std::size_t count) {
    begin_ += count;
    if (begin_ == end_) {
      begin_ = end_ = 0;
    }
  }

  // Free room of at least `wanted` bytes after the data.
  asio::mutable_buffer room(std::size_t wanted) {
    if (storage_.size() - end_ < wanted && begin_ > 0) {
      std::memmove(storage_.data(), storage_.data() + begin_, size());
      end_ -= begin_;
      begin_ = 0;
    }
    if (storage_.size() - end_ < wanted) {
      storage_.resize(end_ + wanted);
    }
    return asio::buffer(storage_.data() + end_, storage_.size() - end_);
  }

  void commit(std::size_t count) { end_ += count; }

 private:
  std::vector<char> storage_ = std::vector<char>(kReadChunk);
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

bool peer_is_loopback(const tcp::socket& socket) {
  asio::error_code error;
  const tcp::endpoint peer = socket.remote_endpoint(error);
  if (error) {
    return false;
  }
  const asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

// Reads at least once more; false when the peer has gone.
asio::awaitable<bool> receive(tcp::socket& socket, ReceiveBuffer& buffer, std::size_t wanted) {
  auto [error, count] = co_await socket.async_read_some(buffer.room(wanted), kNoThrow);
  if (error) {
    co_return false;
  }
  buffer.commit(count);
  co_return true;
}

asio::awaitable<bool> send(tcp::socket& socket, std::string_view bytes) {
  auto [error, count] = co_await asio::async_write(socket, asio::buffer(bytes), kNoThrow);
  co_return !error;
}

// Holds the connection of a request that is never answered until the client closes it; what
// else it sends is read and dropped.
asio::awaitable<void> hold_until_closed(tcp::socket& socket) {
  char sink[4096];
  for (;;) {
    auto [error, count] = co_await socket.async_read_some(asio::buffer(sink), kNoThrow);
    if (error) {
      co_return;
    }
  }
}

// Half-closes and reads on for a while before the socket closes: closing with unread input
// would reset the connection and could destroy the answer before the peer has read it.
asio::awaitable<void> close_gracefully(tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer deadline(socket.get_executor(), kDrainTime);
  char sink[4096];
  for (std::size_t drained = 0; drained < kMaxDrainBytes;) {
    auto outcome = co_await (socket.async_read_some(asio::buffer(sink), kNoThrow) ||
                             deadline.async_wait(kNoThrow));
    if (outcome.index() != 0) {
      break;
    }
    auto [error, count] = std::get<0>(outcome);
    if (error) {
      break;
    }
    drained += count;
  }
}

ConnectionHeader connection_header(const Request& request) {
  if (!request.keep_alive) {
    return ConnectionHeader::Close;
  }
  return request.minor_version == 0 ? ConnectionHeader::KeepAlive : ConnectionHeader::None;
}

// A handler that throws must not end the server: the request gets a 500 instead.
Response answer_safely(const Handlers& handlers, const Request& request, const Exchange& exchange) {
  try {
    return handlers.answer(request, exchange);
  } catch (const std::exception& error) {
    return error_response(500, fmt::format("stand-in fault: {}", error.what()));
  }
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, const Handlers& handlers,
                                       const Limits& limits, std::uint64_t connection) {
  asio::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  Exchange exchange{.connection = connection, .from_loopback = peer_is_loopback(socket)};
  ReceiveBuffer buffer;
  asio::steady_timer delay(socket.get_executor());
  for (;;) {
    HeadParse head = parse_head(buffer.data(), limits);
    if (head.state == HeadParse::State::Incomplete) {
      if (!co_await receive(socket, buffer, kReadChunk)) {
        co_return;
      }
      continue;
    }
    exchange.arrived_at = std::chrono::system_clock::now();
    if (head.state == HeadParse::State::Invalid) {
      handlers.refused(exchange, head.error);
      if (co_await send(socket, serialize(error_response(head.error.status, head.error.reason),
                                          ConnectionHeader::Close))) {
        co_await close_gracefully(socket);
      }
      co_return;
    }
    buffer.consume(head.head_bytes);
    Request& request = head.request;
    if (request.expects_continue && buffer.size() < request.content_length &&
        !co_await send(socket, kContinue)) {
      co_return;
    }
    while (buffer.size() < request.content_length) {
      if (!co_await receive(socket, buffer, request.content_length - buffer.size())) {
        co_return;
      }
    }
    request.body.assign(buffer.data().substr(0, request.content_length));
    buffer.consume(request.content_length);
    exchange.arrived_at = std::chrono::system_clock::now();

    const Response response = answer_safely(handlers, request, exchange);
    if (response.silent) {
      co_await hold_until_closed(socket);
      co_return;
    }
    if (response.delay.count() > 0) {
      delay.expires_after(response.delay);
      co_await delay.async_wait(kNoThrow);
    }
    if (!co_await send(
            socket, serialize(response, connection_header(request),
                              request.method == "HEAD" ? BodyPart::Omitted : BodyPart::Included))) {
      co_return;
    }
    if (!request.keep_alive) {
      co_await close_gracefully(socket);
      co_return;
    }
  }
}

}  // namespace standin
