/*
 * Makes one round over the addresses, stopping at the first that accepts a login.
 */
#include "platform/amqp/connect_in_turn.hpp"

#include <cstddef>
#include <utility>

namespace ondrel::amqp {

asio::awaitable<Result<Connection>> connect_in_turn(
    Endpoints& endpoints, ConnectOptions options,
    std::function<void(const std::string& url, const Error& why)> failed) {
  for (std::size_t tried = 1;; ++tried) {
    Result<Connection> connection = co_await Connection::connect(endpoints.current(), options);
    if (connection) {
      co_return connection;
    }
    if (failed) {
      // Must come before advance(), while current() is still the address that failed.
      failed(endpoints.current(), connection.error());
    }
    endpoints.advance();
    // With three addresses, the third failure ends the round with its error.
    if (tried == endpoints.size()) {
      co_return connection;
    }
  }
}

}  // namespace ondrel::amqp
