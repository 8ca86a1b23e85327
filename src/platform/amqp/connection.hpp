#pragma once

// The AMQP engine (platform/amqp/): the connection its users hold (connection), the driver of
// one rabbitmq-c connection (session), the socket and URL (transport), the login and the
// consumer as pure machines (handshake, machine) and the words they share (protocol, codec).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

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
  // The heartbeat interval to propose; less than a second counts as one. The connection keeps
  // the broker's interval when that is shorter, and ours when the broker proposes none, so
  // heartbeats are always on: a broker that falls silent (hung, frozen, cut off without a
  // reset) is noticed after about two intervals.
  std::chrono::seconds heartbeat = std::chrono::seconds(30);
  // How long each call (open_channel, the declarations and bindings, consume, close) waits for
  // the broker's answer. When it passes, the call fails with "No answer from the broker to
  // METHOD within LIMIT" and the connection is dropped (the socket closed): a started
  // consumer's stream gives that error, then its end, and every later call fails at once with
  // the same text. ack and publish only send, and wait for nothing.
  std::chrono::milliseconds call_timeout = std::chrono::seconds(30);
  // How long the broker has to confirm our cancel (CancelHandle::cancel). When it passes, the
  // connection is dropped and the stream ends anyway, marked as requested; the broker requeues
  // whatever was delivered and not acknowledged, so nothing is lost.
  std::chrono::milliseconds cancel_timeout = std::chrono::seconds(2);
  // The certificates an amqps connection trusts.
  std::string ca_file = "/etc/ssl/certs/ca-certificates.crt";
  // The client certificate (PEM, may hold its chain) and its unencrypted private key that an
  // amqps connection presents; both empty: none. A file that cannot be read fails `connect`
  // with a message naming it.
  std::string cert_file = {};
  std::string key_file = {};
  // Told the steady time (nanoseconds since the steady clock's epoch) whenever data from the
  // broker is read without a failure: a frame, heartbeats included, or part of one. A socket
  // that is readable because it holds the broker's reset or end tells nothing. The time is
  // that of the read, not of the arrival: a process that was stopped reads old frames "now".
  // From the connection's executor, read anywhere; none: not told.
  std::shared_ptr<std::atomic<std::int64_t>> heard_at = nullptr;
};

// Every declaration and binding waits for the broker's answer (no-wait is never set); only a
// queue's declaration carries arguments, and only integer ones.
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
  // Such as ("x-expires", 10000), sent as signed 64-bit integers, in this order. The broker
  // compares the ones it knows with those of the queue already declared, and refuses a
  // difference (406 PRECONDITION_FAILED, naming both values).
  std::vector<std::pair<std::string, std::int64_t>> integer_arguments = {};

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
  // The largest body kept, in bytes; 0: no limit. A delivery whose content header announces a
  // larger body still comes as a Delivery (to be logged and acknowledged), with its body
  // dropped: its frames are read and discarded as they arrive, never held together.
  std::size_t max_body_bytes = 0;

  bool operator==(const Consume&) const = default;
};

struct Delivery {
  std::string body;  // empty when dropped
  std::string routing_key;
  std::string exchange;
  std::uint64_t delivery_tag = 0;
  bool redelivered = false;
  // The size the content header announced, also when the body was dropped.
  std::uint64_t body_size = 0;
  // The body was over Consume::max_body_bytes and was not kept.
  bool body_dropped = false;

  bool operator==(const Delivery&) const = default;
};

// The delivery stream is over.
struct StreamEnd {
  // Why, in words for an operator. Asked for by the owner (requested):
  //   "The consumer was cancelled"        our cancel, confirmed by the broker
  //   "The connection was closed"         our close, confirmed by the broker
  //   "No answer from the broker to basic.cancel within 2 s"       our cancel or close, not
  //   "No answer from the broker to connection.close within 30 s"  confirmed in time: we
  //                                       dropped the connection (an unconfirmed cancel comes
  //                                       after an error item with the same text)
  // Done by the broker or the network (not requested):
  //   "The broker cancelled the consumer" basic.cancel, as when the queue was deleted
  //   "The broker closed the channel: 406 PRECONDITION_FAILED - unknown delivery tag 9"
  //   "The broker closed the connection: 320 CONNECTION_FORCED - broker forced connection
  //    closure with reason 'shutdown'"     (both answered with close-ok)
  //   "Missed heartbeats: nothing from the broker for 2 s (two heartbeat intervals)"
  //   "No answer from the broker to queue.declare within 30 s"     a call's deadline
  //   "a socket error occurred: Connection reset by peer", "a SSL error occurred: ..."
  // The last three lose the connection, and come as an error item first.
  // "No consumer was started" when none was, or "Not connected".
  std::string reason;
  // The owner asked for this end: our cancel or our close, confirmed or (past its bound)
  // carried out by dropping the connection. False for whatever the broker or the network did,
  // also while a cancel was under way.
  bool requested = false;

  bool operator==(const StreamEnd&) const = default;
};

// An error item reports a delivery that could not be read or a lost connection; the stream
// goes on after the first and ends after the second.
using StreamItem = std::variant<Delivery, Error, StreamEnd>;

// Stops a connection's consumer from any thread: the broker is asked to cancel it, and the
// delivery stream ends once it has confirmed, or after ConnectOptions::cancel_timeout without
// confirmation, when the connection is dropped; either way the StreamEnd is `requested`. So a
// `next` that is waiting, or the next one, gives the end within that bound (deliveries the
// broker had sent before it saw the cancel may come first). Asked before the consumer has
// started, it is cancelled as soon as it starts. Does nothing once the connection is gone; must
// not outlive the connection's io_context.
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
// elsewhere. Heartbeats go on between operations, and every call waits at most
// ConnectOptions::call_timeout for its answer. An operation whose awaiting coroutine is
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

  // Closes the connection with the broker's agreement, so that nothing sent is lost: sends
  // connection.close and waits at most `wait` (ConnectOptions::call_timeout when absent) for
  // close-ok, then drops the socket either way. Fails when the connection was lost already or
  // the wait passed ("No answer from the broker to connection.close within 30 s"); the stream
  // ends as requested in both of our cases.
  asio::awaitable<Result<void>> close(std::optional<std::chrono::milliseconds> wait = std::nullopt);

  CancelHandle cancel_handle() const;
  // The heartbeat interval agreed with the broker, at least 1 s; zero without a connection.
  std::chrono::seconds heartbeat() const;
  // The connection is gone (lost, dropped or closed), or there never was one. An error item
  // that `next` gives with the connection lost is the loss itself, which the stream's end
  // then reports again.
  bool lost() const;

 private:
  explicit Connection(std::shared_ptr<detail::Session> session);

  std::shared_ptr<detail::Session> session_;
};

}  // namespace ondrel::amqp
