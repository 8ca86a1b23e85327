#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "platform/amqp/protocol.hpp"

// The protocol's decisions after the login, apart from any socket: the channel, the calls
// waiting for the broker's answer, the consumer and its delivery stream, and the closing
// handshakes the broker starts. The driver hands it one input at a time and carries out the
// actions it returns, in order.
namespace ondrel::amqp::detail {

class ConsumerMachine {
 public:
  // A method the broker answers: channel.open, a declaration or binding, basic.consume or
  // connection.close. Gives what to send, or why it cannot be sent; the answer comes later
  // as a Complete.
  Result<Send> call(out::Method request);
  // A method nothing answers: basic.ack or basic.publish.
  Result<Send> send(out::Method message);
  // Stops the consumer. Before it has started this is remembered and it is cancelled as soon
  // as it starts; after it has ended there is nothing to do.
  std::optional<Send> cancel();
  // The caller stopped waiting for the answer to its latest call; the answer will be dropped.
  void abandon_call();

  Actions received(const in::Frame& frame);
  // The connection broke (a socket error, missed heartbeats): nothing more will arrive.
  Actions failed(Error error);
  // The answer to the latest call did not come within `limit`: that call fails with "No answer
  // from the broker to METHOD within LIMIT" and the connection is given up. Our own close
  // ends the stream as requested; any other call leaves an error item before the end.
  Actions deadline_passed(std::chrono::milliseconds limit);
  // Our cancel was not confirmed within `limit`: the connection is given up, and the stream
  // gives an error item, then its end, as requested. Nothing when no cancel is under way.
  Actions cancel_unconfirmed(std::chrono::milliseconds limit);
  // We dropped the connection ourselves, closing it without waiting for the broker: the stream
  // ends as requested with `reason`.
  Actions dropped(Error reason);

  // A consumer was started and its stream has not ended yet.
  bool stream_open() const noexcept;
  // Why the stream is over, or that it never began.
  StreamEnd stream_end() const { return StreamEnd{end_reason_, end_requested_}; }
  bool connection_open() const noexcept { return !connection_lost_.has_value(); }

 private:
  enum class Awaited {
    ChannelOpenOk,
    ExchangeDeclareOk,
    QueueDeclareOk,
    QueueBindOk,
    BasicConsumeOk,
    ConnectionCloseOk
  };
  struct PendingCall {
    Awaited awaited;
    bool abandoned = false;
  };
  enum class ChannelState { Closed, Opening, Open, Lost };
  enum class ConsumerState { None, Starting, Active, Cancelling, Ended };
  // A delivery whose content is still arriving.
  struct Incoming {
    Delivery delivery;
    bool header_seen = false;
    // Of the body, kept or not.
    std::uint64_t received = 0;
  };

  static std::string_view method_name(Awaited awaited);
  Result<void> check_connection() const;
  Result<void> check_channel() const;
  Actions on_connection_method(const in::Method& method);
  Actions on_channel_method(const in::Method& method);
  void on_channel_close(Actions& actions, const in::ChannelClose& close);
  void on_deliver(Actions& actions, const in::BasicDeliver& deliver);
  void on_broker_cancel(Actions& actions, const in::BasicCancel& cancel);
  void on_consume_ok(Actions& actions, const in::BasicConsumeOk& started);
  void on_header(Actions& actions, const in::ContentHeader& header);
  void on_body(Actions& actions, const in::ContentBody& body);
  void complete(Actions& actions, Awaited awaited, Reply reply);
  void fail_calls(Actions& actions, const Error& reason, bool channel_calls_only);
  enum class Cause { Them, Us };
  void end_stream(Actions& actions, std::string reason, Cause cause);
  void drop_incoming(Actions& actions, std::string_view why);
  // An orderly close ends the stream; a broken connection first gives an error item.
  enum class Report { AsEnd, AsError };
  void lose_connection(Actions& actions, Error reason, Report report, Cause cause);

  std::deque<PendingCall> calls_;
  ChannelState channel_ = ChannelState::Closed;
  ConsumerState consumer_ = ConsumerState::None;
  std::string consumer_tag_;
  std::size_t max_body_bytes_ = 0;
  bool cancel_requested_ = false;
  bool closing_ = false;
  std::optional<Error> channel_lost_;
  std::optional<Error> connection_lost_;
  std::optional<Incoming> incoming_;
  std::string end_reason_ = "No consumer was started";
  bool end_requested_ = false;
};

// Whether a body of the announced size is kept under a limit, where 0 is no limit.
constexpr bool keeps_body(std::uint64_t announced, std::size_t limit) {
  return limit == 0 || announced <= limit;
}

}  // namespace ondrel::amqp::detail
