#pragma once

// The AMQP engine (platform/amqp/): the connection its users hold (connection), the driver of
// one rabbitmq-c connection (session), the socket and URL (transport), the login and the
// consumer as pure machines (handshake, machine) and the words they share (protocol, codec).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/error.hpp"

// An AMQP 0-9-1 client on rabbitmq-c, driven by asio: one connection with one channel, for a
// consumer that takes its deliveries one at a time and acknowledges each, plus publishing.
// No operation blocks a thread while it waits for the broker.
namespace ondrel::amqp {

namespace detail {
class Session;
}

struct ConnectOptions {
  // For connecting, the TLS handshake and the login together.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // The heartbeat interval to ask for; the broker's proposal when absent. A zero interval
  // turns heartbeats off, leaving a silent broker undetected.
  std::optional<std::chrono::seconds> heartbeat = std::nullopt;
  // The certificates an amqps connection trusts.
  std::string ca_file = "/etc/ssl/certs/ca-certificates.crt";
};

// Every declaration and binding waits for the broker's answer (no-wait is never set) and
// carries no arguments.
struct ExchangeDeclare {
  std::string name;
  std::string type;  // "direct", "fanout", "topic", "headers"
  bool passive = false;
  bool durable = false;
  bool auto_delete = false;
  bool internal = false;

  bool operator==(const ExchangeDeclare&) const = default;
};

struct QueueDeclare {
  std::string name;  // empty: the broker names the queue
  bool passive = false;
  bool durable = false;
  bool exclusive = false;
  bool auto_delete = false;

  bool operator==(const QueueDeclare&) const = default;
};

struct DeclaredQueue {
  std::string name;
  std::uint32_t message_count = 0;
  std::uint32_t consumer_count = 0;

  bool operator==(const DeclaredQueue&) const = default;
};

struct QueueBind {
  std::string queue;
  std::string exchange;
  std::string routing_key;

  bool operator==(const QueueBind&) const = default;
};

// Deliveries always wait for an acknowledgement (no-ack is never set).
struct Consume {
  std::string queue;
  std::string consumer_tag;
  bool no_local = false;
  bool exclusive = false;

  bool operator==(const Consume&) const = default;
};

struct Delivery {
  std::string body;
  std::string routing_key;
  std::string exchange;
  std::uint64_t delivery_tag = 0;
  bool redelivered = false;

  bool operator==(const Delivery&) const = default;
};

// The delivery stream is over: the broker cancelled the consumer or closed the channel or the
// connection, our own cancel completed, or the connection was lost (after an error item).
struct StreamEnd {
  std::string reason;

  bool operator==(const StreamEnd&) const = default;
};

// An error item reports a delivery that could not be read or a lost connection; the stream
// goes on after the first and ends after the second.
using StreamItem = std::variant<Delivery, Error, StreamEnd>;

// Stops a connection's consumer from any thread: the broker is asked to cancel it, and the
// delivery stream ends once it has confirmed. Asked before the consumer has started, it is
// cancelled as soon as it starts. Does nothing once the connection is gone; must not outlive
// the connection's io_context.
class CancelHandle {
 public:
  CancelHandle() = default;
  void cancel() const noexcept;

 private:
  friend class Connection;
  CancelHandle(asio::any_io_executor executor, std::weak_ptr<detail::Session> session)
      : executor_(std::move(executor)), session_(std::move(session)) {}

  asio::any_io_executor executor_;
  std::weak_ptr<detail::Session> session_;
};

// The connection lives on the executor of the coroutine that connected it, which must not run
// two handlers at once (a single-threaded io_context or a strand). Its operations run there,
// one at a time, each awaited to its end before the next; only `cancel_handle` may be used
// elsewhere. Heartbeats go on between operations. An operation whose awaiting coroutine is
// cancelled (asio's per-operation cancellation, as `||` does) stops waiting: `next` then gives
// an error item and the stream is as it was; a call fails, and its answer is dropped when it
// comes. Dropping the connection drops the TCP connection without a close handshake.
class Connection {
 public:
  // Connects to an amqp:// or amqps:// URL and logs in with PLAIN credentials from the URL,
  // advertising consumer_cancel_notify so that a deleted queue cancels the consumer. amqps
  // checks the broker's certificate and host name against `ca_file`.
  static asio::awaitable<Result<Connection>> connect(std::string url, ConnectOptions options = {});

  // No connection: every operation fails, `next` gives a StreamEnd. Also what a connection
  // that was moved from holds.
  Connection() = default;
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // The one channel every other operation uses.
  asio::awaitable<Result<void>> open_channel();
  asio::awaitable<Result<void>> declare_exchange(ExchangeDeclare exchange);
  asio::awaitable<Result<DeclaredQueue>> declare_queue(QueueDeclare queue);
  asio::awaitable<Result<void>> bind_queue(QueueBind binding);
  // Starts the consumer whose deliveries `next` gives.
  asio::awaitable<Result<void>> consume(Consume consumer);

  // The next item of the delivery stream. Once the stream has ended, or when no consumer was
  // started, every call gives a StreamEnd.
  asio::awaitable<StreamItem> next();
  asio::awaitable<Result<void>> ack(std::uint64_t delivery_tag);

  // Publishes a message with no properties, neither mandatory nor immediate; for tests,
  // benchmarks and demos. The message is written before this returns: a body larger than the
  // socket's free buffer waits inside rabbitmq-c until the broker has read enough.
  asio::awaitable<Result<void>> publish(std::string exchange, std::string routing_key,
                                        std::string body);

  // Closes the connection with the broker's agreement, so that nothing sent is lost.
  asio::awaitable<Result<void>> close();

  CancelHandle cancel_handle() const;
  // The heartbeat interval agreed with the broker; zero when heartbeats are off.
  std::chrono::seconds heartbeat() const;

 private:
  explicit Connection(std::shared_ptr<detail::Session> session);

  std::shared_ptr<detail::Session> session_;
};

}  // namespace ondrel::amqp
