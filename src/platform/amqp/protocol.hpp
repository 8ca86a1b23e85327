#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/amqp/connection.hpp"
#include "platform/error.hpp"

// The words the protocol machines and the driver share: frames from the broker, methods to
// it, and the actions a machine asks the driver to carry out. None of it touches rabbitmq-c.
namespace ondrel::amqp::detail {

inline constexpr std::uint16_t CONNECTION_CHANNEL = 0;
// The one channel every connection opens.
inline constexpr std::uint16_t CHANNEL = 1;

// From the broker. Texts are views into the frame just read, valid while it is handled.
namespace in {

struct ConnectionStart {
  std::uint8_t version_major = 0;
  std::uint8_t version_minor = 0;
  std::string_view mechanisms;  // separated by spaces
};
struct ConnectionTune {
  std::uint16_t channel_max = 0;
  std::uint32_t frame_max = 0;
  std::uint16_t heartbeat = 0;
};
struct ConnectionOpenOk {};
struct ConnectionClose {
  std::uint16_t reply_code = 0;
  std::string_view reply_text;
};
struct ConnectionCloseOk {};
struct ChannelOpenOk {};
struct ChannelClose {
  std::uint16_t reply_code = 0;
  std::string_view reply_text;
};
struct ExchangeDeclareOk {};
struct QueueDeclareOk {
  std::string_view queue;
  std::uint32_t message_count = 0;
  std::uint32_t consumer_count = 0;
};
struct QueueBindOk {};
struct BasicConsumeOk {
  std::string_view consumer_tag;
};
// Sent by the broker when the consumer's queue is gone.
struct BasicCancel {
  std::string_view consumer_tag;
  bool no_wait = false;
};
struct BasicCancelOk {
  std::string_view consumer_tag;
};
struct BasicDeliver {
  std::string_view consumer_tag;
  std::uint64_t delivery_tag = 0;
  bool redelivered = false;
  std::string_view exchange;
  std::string_view routing_key;
};
// Anything else; the number is the class in the high and the method in the low 16 bits.
struct OtherMethod {
  std::uint32_t id = 0;
};

using Method = std::variant<ConnectionStart, ConnectionTune, ConnectionOpenOk, ConnectionClose,
                            ConnectionCloseOk, ChannelOpenOk, ChannelClose, ExchangeDeclareOk,
                            QueueDeclareOk, QueueBindOk, BasicConsumeOk, BasicCancel, BasicCancelOk,
                            BasicDeliver, OtherMethod>;

struct MethodFrame {
  std::uint16_t channel = 0;
  Method method;
};
struct ContentHeader {
  std::uint16_t channel = 0;
  std::uint64_t body_size = 0;
};
struct ContentBody {
  std::uint16_t channel = 0;
  std::string_view bytes;
};
// The broker answered our protocol header with its own: it speaks another version.
struct ProtocolHeader {};

using Frame = std::variant<MethodFrame, ContentHeader, ContentBody, ProtocolHeader>;

}  // namespace in

// To the broker.
namespace out {

struct StartOk {
  std::string mechanism;
  std::string response;
  // Client capabilities advertised as true.
  std::vector<std::string> capabilities;

  bool operator==(const StartOk&) const = default;
};
struct TuneOk {
  std::uint16_t channel_max = 0;
  std::uint32_t frame_max = 0;
  std::uint16_t heartbeat = 0;

  bool operator==(const TuneOk&) const = default;
};
struct ConnectionOpen {
  std::string vhost;

  bool operator==(const ConnectionOpen&) const = default;
};
struct ConnectionClose {
  std::uint16_t reply_code = 0;
  std::string reply_text;

  bool operator==(const ConnectionClose&) const = default;
};
struct ConnectionCloseOk {
  bool operator==(const ConnectionCloseOk&) const = default;
};
struct ChannelOpen {
  bool operator==(const ChannelOpen&) const = default;
};
struct ChannelCloseOk {
  bool operator==(const ChannelCloseOk&) const = default;
};
struct BasicAck {
  std::uint64_t delivery_tag = 0;

  bool operator==(const BasicAck&) const = default;
};
struct BasicCancel {
  std::string consumer_tag;

  bool operator==(const BasicCancel&) const = default;
};
struct BasicCancelOk {
  std::string consumer_tag;

  bool operator==(const BasicCancelOk&) const = default;
};
struct BasicPublish {
  std::string exchange;
  std::string routing_key;
  std::string body;

  bool operator==(const BasicPublish&) const = default;
};

using Method = std::variant<StartOk, TuneOk, ConnectionOpen, ConnectionClose, ConnectionCloseOk,
                            ChannelOpen, ChannelCloseOk, ExchangeDeclare, QueueDeclare, QueueBind,
                            Consume, BasicAck, BasicCancel, BasicCancelOk, BasicPublish>;

}  // namespace out

// What a machine asks the driver to do, in the order given.
struct SendProtocolHeader {
  bool operator==(const SendProtocolHeader&) const = default;
};
struct Send {
  std::uint16_t channel = 0;
  out::Method method;

  bool operator==(const Send&) const = default;
};
// Sizes the library's buffers and heartbeat to what was agreed at login.
struct Tune {
  std::uint16_t channel_max = 0;
  std::uint32_t frame_max = 0;
  std::uint16_t heartbeat = 0;

  bool operator==(const Tune&) const = default;
};
// The caller's request (the login, a declaration, ...) has its answer.
using Reply = std::variant<std::monostate, DeclaredQueue>;
struct Complete {
  Result<Reply> result;
};
// An item for the delivery stream.
struct Emit {
  StreamItem item;
};
// The connection is over; the socket can go.
struct Disconnect {
  bool operator==(const Disconnect&) const = default;
};

using Action = std::variant<SendProtocolHeader, Send, Tune, Complete, Emit, Disconnect>;
using Actions = std::vector<Action>;

// For visiting the alternatives above.
template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

// "{code} {text}" of a close the broker sent, under what it closed.
Error broker_closed(std::string_view what, std::uint16_t reply_code, std::string_view reply_text);

// The library's own text for one of its status codes.
Error library_error(int status);

// "30 s" for whole seconds, "300 ms" otherwise.
std::string duration_text(std::chrono::milliseconds duration);

// "No answer from the broker to {method} within {limit}".
Error no_answer(std::string_view method, std::chrono::milliseconds limit);

// Nothing came from the broker for two heartbeat intervals of `interval` seconds.
Error missed_heartbeats(std::uint16_t interval);

}  // namespace ondrel::amqp::detail
