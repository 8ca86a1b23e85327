// The protocol machines stepped one input at a time, without a socket or a broker.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/amqp/handshake.hpp"
#include "platform/amqp/machine.hpp"

namespace ondrel::amqp::detail {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

std::string describe(const out::Method& method) {
  return std::visit(
      Overloaded{
          [](const out::StartOk& start) { return fmt::format("start-ok {}", start.mechanism); },
          [](const out::TuneOk& tune) {
            return fmt::format("tune-ok {} {} {}", tune.channel_max, tune.frame_max,
                               tune.heartbeat);
          },
          [](const out::ConnectionOpen& open) {
            return fmt::format("connection.open {}", open.vhost);
          },
          [](const out::ConnectionClose& close) {
            return fmt::format("connection.close {}", close.reply_code);
          },
          [](const out::ConnectionCloseOk&) { return std::string("connection.close-ok"); },
          [](const out::ChannelOpen&) { return std::string("channel.open"); },
          [](const out::ChannelCloseOk&) { return std::string("channel.close-ok"); },
          [](const ExchangeDeclare& exchange) {
            return fmt::format("exchange.declare {} {}", exchange.name, exchange.type);
          },
          [](const QueueDeclare& queue) { return fmt::format("queue.declare {}", queue.name); },
          [](const QueueBind& binding) {
            return fmt::format("queue.bind {} {} {}", binding.queue, binding.exchange,
                               binding.routing_key);
          },
          [](const Consume& consume) {
            return fmt::format("basic.consume {} {}", consume.queue, consume.consumer_tag);
          },
          [](const out::BasicAck& ack) { return fmt::format("basic.ack {}", ack.delivery_tag); },
          [](const out::BasicCancel& cancel) {
            return fmt::format("basic.cancel {}", cancel.consumer_tag);
          },
          [](const out::BasicCancelOk& cancelled) {
            return fmt::format("basic.cancel-ok {}", cancelled.consumer_tag);
          },
          [](const out::BasicPublish& message) {
            return fmt::format("basic.publish {} {} {}", message.exchange, message.routing_key,
                               message.body);
          },
      },
      method);
}

std::string describe(const Action& action) {
  return std::visit(
      Overloaded{
          [](const SendProtocolHeader&) { return std::string("protocol header"); },
          [](const Send& send) {
            return fmt::format("send {}: {}", send.channel, describe(send.method));
          },
          [](const Tune& tune) {
            return fmt::format("tune {} {} {}", tune.channel_max, tune.frame_max, tune.heartbeat);
          },
          [](const Complete& complete) -> std::string {
            if (!complete.result) {
              return "failed: " + complete.result.error().message();
            }
            if (const auto* queue = std::get_if<DeclaredQueue>(&*complete.result)) {
              return fmt::format("ok: {} {} {}", queue->name, queue->message_count,
                                 queue->consumer_count);
            }
            return "ok";
          },
          [](const Emit& emit) {
            return std::visit(Overloaded{
                                  [](const Delivery& delivery) {
                                    return fmt::format("delivery {} {} '{}'{}",
                                                       delivery.delivery_tag, delivery.routing_key,
                                                       delivery.body,
                                                       delivery.redelivered ? " redelivered" : "");
                                  },
                                  [](const Error& error) { return "error: " + error.message(); },
                                  [](const StreamEnd& end) { return "end: " + end.reason; },
                              },
                              emit.item);
          },
          [](const Disconnect&) { return std::string("disconnect"); },
      },
      action);
}

std::vector<std::string> describe(const Actions& actions) {
  std::vector<std::string> described;
  for (const Action& action : actions) {
    described.push_back(describe(action));
  }
  return described;
}

in::Frame method(std::uint16_t channel, in::Method method) {
  return in::MethodFrame{.channel = channel, .method = method};
}

// ---- Login

in::Frame broker_start(std::string_view mechanisms = "AMQPLAIN PLAIN") {
  return method(
      0, in::ConnectionStart{.version_major = 0, .version_minor = 9, .mechanisms = mechanisms});
}

in::Frame broker_tune(std::uint16_t channel_max, std::uint32_t frame_max, std::uint16_t heartbeat) {
  return method(0, in::ConnectionTune{
                       .channel_max = channel_max, .frame_max = frame_max, .heartbeat = heartbeat});
}

Handshake handshake(std::optional<std::uint16_t> heartbeat = std::nullopt) {
  return Handshake(LoginSettings{
      .user = "guest", .password = "s3cret", .vhost = "/sensors", .heartbeat = heartbeat});
}

TEST(AmqpHandshake, LogsInStepByStep) {
  Handshake login = handshake();
  EXPECT_THAT(describe(login.start()), ElementsAre("protocol header"));

  Actions started = login.received(broker_start());
  ASSERT_EQ(started.size(), 1u);
  const auto& start_ok = std::get<out::StartOk>(std::get<Send>(started[0]).method);
  EXPECT_EQ(start_ok.mechanism, "PLAIN");
  EXPECT_EQ(start_ok.response, std::string("\0guest\0s3cret", 13));
  EXPECT_THAT(start_ok.capabilities, ::testing::Contains("consumer_cancel_notify"));

  EXPECT_THAT(describe(login.received(broker_tune(2047, 131072, 60))),
              ElementsAre("tune 2047 131072 60", "send 0: tune-ok 2047 131072 60",
                          "send 0: connection.open /sensors"));
  EXPECT_FALSE(login.finished());
  EXPECT_THAT(describe(login.received(method(0, in::ConnectionOpenOk{}))), ElementsAre("ok"));
  EXPECT_TRUE(login.finished());
  EXPECT_EQ(login.agreed(), (Tune{.channel_max = 2047, .frame_max = 131072, .heartbeat = 60}));
}

TEST(AmqpHandshake, AgreesOnTheLowerLimitsWhereZeroMeansNone) {
  struct Case {
    std::optional<std::uint16_t> wanted_heartbeat;
    in::ConnectionTune proposed;
    Tune agreed;
  };
  const Case cases[] = {
      // The broker's heartbeat is taken unless another is asked for.
      {std::nullopt, {2047, 131072, 60}, {2047, 131072, 60}},
      {std::nullopt, {2047, 131072, 0}, {2047, 131072, 0}},
      {5, {2047, 131072, 60}, {2047, 131072, 5}},
      {120, {2047, 131072, 60}, {2047, 131072, 60}},
      {5, {2047, 131072, 0}, {2047, 131072, 5}},
      // Zero turns heartbeats off rather than lifting the limit.
      {0, {2047, 131072, 60}, {2047, 131072, 0}},
      // The broker's smaller limits win; its "no limit" leaves ours.
      {std::nullopt, {16, 4096, 60}, {16, 4096, 60}},
      {std::nullopt, {0, 0, 60}, {2047, 131072, 60}},
      {std::nullopt, {4000, 1048576, 60}, {2047, 131072, 60}},
  };
  for (const Case& c : cases) {
    Handshake login = handshake(c.wanted_heartbeat);
    login.start();
    login.received(broker_start());
    Actions tuned = login.received(method(0, c.proposed));
    ASSERT_FALSE(tuned.empty());
    EXPECT_EQ(std::get<Tune>(tuned[0]), c.agreed)
        << "proposed " << c.proposed.channel_max << " " << c.proposed.frame_max << " "
        << c.proposed.heartbeat;
  }
}

TEST(AmqpHandshake, FailsWithTheReason) {
  struct Case {
    const char* what;
    std::vector<in::Frame> frames;
    std::vector<std::string> last_actions;
  };
  const Case cases[] = {
      {"refused login",
       {broker_start(),
        method(0, in::ConnectionClose{.reply_code = 403,
                                      .reply_text = "ACCESS_REFUSED - Login was refused"})},
       {"send 0: connection.close-ok",
        "failed: The broker closed the connection: 403 ACCESS_REFUSED - Login was refused",
        "disconnect"}},
      {"unknown vhost",
       {broker_start(), broker_tune(2047, 131072, 60),
        method(0, in::ConnectionClose{.reply_code = 530,
                                      .reply_text = "NOT_ALLOWED - vhost x not found"})},
       {"send 0: connection.close-ok",
        "failed: The broker closed the connection: 530 NOT_ALLOWED - vhost x not found",
        "disconnect"}},
      {"other protocol",
       {in::ProtocolHeader{}},
       {"failed: incompatible AMQP version", "disconnect"}},
      {"old version",
       {method(0,
               in::ConnectionStart{.version_major = 0, .version_minor = 8, .mechanisms = "PLAIN"})},
       {"failed: incompatible AMQP version", "disconnect"}},
      {"no PLAIN",
       {broker_start("AMQPLAIN EXTERNAL")},
       {"failed: unsupported sasl method requested", "disconnect"}},
      {"out of order",
       {method(0, in::ConnectionOpenOk{})},
       {"failed: unexpected method received", "disconnect"}},
      {"wrong channel",
       {method(1, in::ChannelOpenOk{})},
       {"failed: unexpected protocol state", "disconnect"}},
  };
  for (const Case& c : cases) {
    Handshake login = handshake();
    login.start();
    Actions last;
    for (const in::Frame& frame : c.frames) {
      last = login.received(frame);
    }
    EXPECT_EQ(describe(last), c.last_actions) << c.what;
    EXPECT_TRUE(login.finished()) << c.what;
    EXPECT_THAT(login.received(broker_start()), IsEmpty()) << c.what;
  }
}

TEST(AmqpHandshake, ALostConnectionFailsTheLogin) {
  Handshake login = handshake();
  login.start();
  EXPECT_THAT(describe(login.failed(Error("connection closed unexpectedly"))),
              ElementsAre("failed: connection closed unexpectedly", "disconnect"));
  EXPECT_THAT(login.failed(Error("again")), IsEmpty());
}

// ---- After the login

std::string sent(const Result<Send>& send) {
  return send ? describe(Action(*send)) : "refused: " + send.error().message();
}

in::Frame deliver(std::uint64_t tag, std::string_view routing_key = "rule.created") {
  return method(1, in::BasicDeliver{.consumer_tag = "tag",
                                    .delivery_tag = tag,
                                    .redelivered = false,
                                    .exchange = "events",
                                    .routing_key = routing_key});
}

in::Frame header(std::uint64_t size) {
  return in::ContentHeader{.channel = 1, .body_size = size};
}

in::Frame body(std::string_view bytes) {
  return in::ContentBody{.channel = 1, .bytes = bytes};
}

std::vector<std::string> receive(ConsumerMachine& machine, const std::vector<in::Frame>& frames) {
  std::vector<std::string> all;
  for (const in::Frame& frame : frames) {
    for (std::string& line : describe(machine.received(frame))) {
      all.push_back(std::move(line));
    }
  }
  return all;
}

// A machine whose channel is open and whose consumer "tag" has started.
ConsumerMachine consuming() {
  ConsumerMachine machine;
  EXPECT_TRUE(machine.call(out::ChannelOpen{}));
  machine.received(method(1, in::ChannelOpenOk{}));
  EXPECT_TRUE(machine.call(Consume{.queue = "sensor.timer", .consumer_tag = "tag"}));
  machine.received(method(1, in::BasicConsumeOk{.consumer_tag = "tag"}));
  EXPECT_TRUE(machine.stream_open());
  return machine;
}

TEST(AmqpConsumerMachine, SetsUpTheTopologyOneAnswerAtATime) {
  ConsumerMachine machine;
  EXPECT_EQ(sent(machine.call(QueueDeclare{.name = "early"})), "refused: No channel is open");
  EXPECT_EQ(sent(machine.call(out::ChannelOpen{})), "send 1: channel.open");
  EXPECT_EQ(sent(machine.send(out::BasicAck{.delivery_tag = 1})),
            "refused: The channel is not open yet");
  EXPECT_THAT(receive(machine, {method(1, in::ChannelOpenOk{})}), ElementsAre("ok"));
  EXPECT_EQ(sent(machine.call(out::ChannelOpen{})), "refused: The channel was opened already");

  EXPECT_EQ(sent(machine.call(ExchangeDeclare{.name = "events", .type = "topic", .durable = true})),
            "send 1: exchange.declare events topic");
  EXPECT_THAT(receive(machine, {method(1, in::ExchangeDeclareOk{})}), ElementsAre("ok"));
  EXPECT_EQ(sent(machine.call(QueueDeclare{.name = "sensor.timer", .durable = true})),
            "send 1: queue.declare sensor.timer");
  EXPECT_THAT(receive(machine, {method(1, in::QueueDeclareOk{.queue = "sensor.timer",
                                                             .message_count = 3,
                                                             .consumer_count = 1})}),
              ElementsAre("ok: sensor.timer 3 1"));
  EXPECT_EQ(sent(machine.call(QueueBind{
                .queue = "sensor.timer", .exchange = "events", .routing_key = "rule.created"})),
            "send 1: queue.bind sensor.timer events rule.created");
  EXPECT_THAT(receive(machine, {method(1, in::QueueBindOk{})}), ElementsAre("ok"));

  EXPECT_FALSE(machine.stream_open());
  EXPECT_EQ(machine.stream_end().reason, "No consumer was started");
  EXPECT_EQ(sent(machine.call(Consume{.queue = "sensor.timer", .consumer_tag = "tag"})),
            "send 1: basic.consume sensor.timer tag");
  EXPECT_TRUE(machine.stream_open());
  EXPECT_THAT(receive(machine, {method(1, in::BasicConsumeOk{.consumer_tag = "tag"})}),
              ElementsAre("ok"));
  EXPECT_EQ(sent(machine.call(Consume{.queue = "other", .consumer_tag = "second"})),
            "refused: A consumer was started already");
  EXPECT_EQ(sent(machine.send(out::BasicAck{.delivery_tag = 1})), "send 1: basic.ack 1");
  EXPECT_EQ(sent(machine.send(out::BasicPublish{
                .exchange = "events", .routing_key = "rule.enabled", .body = "{}"})),
            "send 1: basic.publish events rule.enabled {}");
}

TEST(AmqpConsumerMachine, AssemblesDeliveriesFromTheirFrames) {
  ConsumerMachine machine = consuming();
  EXPECT_THAT(receive(machine, {deliver(1), header(11), body("hello "), body("world")}),
              ElementsAre("delivery 1 rule.created 'hello world'"));
  EXPECT_THAT(receive(machine, {deliver(2, "rule.deleted"), header(0)}),
              ElementsAre("delivery 2 rule.deleted ''"));
  EXPECT_THAT(receive(machine, {method(1, in::BasicDeliver{.consumer_tag = "tag",
                                                           .delivery_tag = 3,
                                                           .redelivered = true,
                                                           .exchange = "events",
                                                           .routing_key = "rule.enabled"}),
                                header(2), body("{}")}),
              ElementsAre("delivery 3 rule.enabled '{}' redelivered"));
  // Frames of other channels are not ours.
  EXPECT_THAT(receive(machine, {in::ContentBody{.channel = 2, .bytes = "x"}}), IsEmpty());
}

TEST(AmqpConsumerMachine, ADeliveryThatCannotBeReadIsAnErrorItemAndTheStreamGoesOn) {
  struct Case {
    const char* what;
    std::vector<in::Frame> frames;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"header without delivery",
       {header(2)},
       {"error: Could not read a delivery: a content header came without one"}},
      {"body without delivery",
       {body("{}")},
       {"error: Could not read a delivery: a content body came without one"}},
      {"body before header",
       {deliver(4), body("{}")},
       {"error: Could not read delivery 4: its content body came before its header"}},
      {"second header",
       {deliver(4), header(4), header(4)},
       {"error: Could not read delivery 4: its content header came twice"}},
      {"body longer than announced",
       {deliver(4), header(3), body("{}"), body("{}")},
       {"error: Could not read delivery 4: its body is longer than its header announced"}},
      {"interrupted by the next delivery",
       {deliver(4), header(5), body("ab"), deliver(5), header(1), body("c")},
       {"error: Could not read delivery 4: its content was interrupted by the next delivery",
        "delivery 5 rule.created 'c'"}},
      {"interrupted by another method",
       {deliver(4), header(5), method(1, in::OtherMethod{.id = 0x00140014})},
       {"error: Could not read delivery 4: its content was interrupted by another method"}},
  };
  for (const Case& c : cases) {
    ConsumerMachine machine = consuming();
    EXPECT_EQ(receive(machine, c.frames), c.items) << c.what;
    EXPECT_TRUE(machine.stream_open()) << c.what;
    EXPECT_THAT(receive(machine, {deliver(9), header(1), body("z")}),
                ElementsAre("delivery 9 rule.created 'z'"))
        << c.what;
  }
}

TEST(AmqpConsumerMachine, TheBrokerEndsTheStream) {
  struct Case {
    const char* what;
    in::Frame frame;
    std::vector<std::string> actions;
    std::string ack_after;
  };
  const Case cases[] = {
      {"queue deleted",
       method(1, in::BasicCancel{.consumer_tag = "tag", .no_wait = true}),
       {"end: The broker cancelled the consumer"},
       "send 1: basic.ack 1"},
      {"cancel awaiting an answer",
       method(1, in::BasicCancel{.consumer_tag = "tag", .no_wait = false}),
       {"send 1: basic.cancel-ok tag", "end: The broker cancelled the consumer"},
       "send 1: basic.ack 1"},
      {"channel closed",
       method(1, in::ChannelClose{.reply_code = 406,
                                  .reply_text = "PRECONDITION_FAILED - unknown delivery tag 9"}),
       {"send 1: channel.close-ok",
        "end: The broker closed the channel: 406 PRECONDITION_FAILED - unknown delivery tag 9"},
       "refused: The broker closed the channel: 406 PRECONDITION_FAILED - unknown delivery tag 9"},
      {"connection closed",
       method(0, in::ConnectionClose{.reply_code = 320,
                                     .reply_text =
                                         "CONNECTION_FORCED - broker forced connection closure"}),
       {"send 0: connection.close-ok",
        "end: The broker closed the connection: 320 CONNECTION_FORCED - broker forced connection "
        "closure",
        "disconnect"},
       "refused: The broker closed the connection: 320 CONNECTION_FORCED - broker forced "
       "connection "
       "closure"},
  };
  for (const Case& c : cases) {
    ConsumerMachine machine = consuming();
    EXPECT_EQ(receive(machine, {c.frame}), c.actions) << c.what;
    EXPECT_FALSE(machine.stream_open()) << c.what;
    EXPECT_THAT(c.actions, ::testing::Contains("end: " + machine.stream_end().reason)) << c.what;
    EXPECT_EQ(sent(machine.send(out::BasicAck{.delivery_tag = 1})), c.ack_after) << c.what;
    // Nothing is delivered after the end.
    EXPECT_THAT(receive(machine, {deliver(2), header(0)}), IsEmpty()) << c.what;
    EXPECT_FALSE(machine.cancel()) << c.what;
  }
}

TEST(AmqpConsumerMachine, ABrokerErrorFailsTheCallWaitingForItsAnswer) {
  ConsumerMachine machine;
  machine.call(out::ChannelOpen{});
  machine.received(method(1, in::ChannelOpenOk{}));
  machine.call(ExchangeDeclare{.name = "events", .type = "direct"});
  EXPECT_THAT(
      receive(
          machine,
          {method(1, in::ChannelClose{.reply_code = 406,
                                      .reply_text = "PRECONDITION_FAILED - inequivalent arg 'type' "
                                                    "for exchange 'events' in vhost '/': received "
                                                    "'direct' but current is 'topic'"})}),
      ElementsAre("send 1: channel.close-ok",
                  "failed: The broker closed the channel: 406 PRECONDITION_FAILED - inequivalent "
                  "arg 'type' for exchange 'events' in vhost '/': received 'direct' but current is "
                  "'topic'"));
  EXPECT_EQ(sent(machine.call(QueueDeclare{.name = "q"})).substr(0, 40),
            "refused: The broker closed the channel: ");
  // The connection itself is still up: it can be closed in order.
  EXPECT_EQ(sent(machine.call(out::ConnectionClose{.reply_code = 200, .reply_text = "bye"})),
            "send 0: connection.close 200");
  EXPECT_THAT(receive(machine, {method(0, in::ConnectionCloseOk{})}),
              ElementsAre("ok", "disconnect"));
  EXPECT_FALSE(machine.connection_open());
}

TEST(AmqpConsumerMachine, OurCancelEndsTheStreamOnceTheBrokerConfirms) {
  ConsumerMachine machine = consuming();
  auto cancelling = machine.cancel();
  ASSERT_TRUE(cancelling);
  EXPECT_EQ(describe(Action(*cancelling)), "send 1: basic.cancel tag");
  EXPECT_FALSE(machine.cancel());
  // What the broker had sent before it saw the cancel is still ours to handle and acknowledge.
  EXPECT_THAT(receive(machine, {deliver(1), header(1), body("a")}),
              ElementsAre("delivery 1 rule.created 'a'"));
  EXPECT_TRUE(machine.stream_open());
  EXPECT_THAT(receive(machine, {method(1, in::BasicCancelOk{.consumer_tag = "tag"})}),
              ElementsAre("end: The consumer was cancelled"));
  EXPECT_EQ(sent(machine.send(out::BasicAck{.delivery_tag = 1})), "send 1: basic.ack 1");
}

TEST(AmqpConsumerMachine, ACancelBeforeTheConsumerStartsTakesEffectWhenItDoes) {
  ConsumerMachine machine;
  EXPECT_FALSE(machine.cancel());
  machine.call(out::ChannelOpen{});
  machine.received(method(1, in::ChannelOpenOk{}));
  machine.call(Consume{.queue = "q", .consumer_tag = ""});
  EXPECT_FALSE(machine.cancel());
  // The broker named the consumer; the cancel uses that name.
  EXPECT_THAT(receive(machine, {method(1, in::BasicConsumeOk{.consumer_tag = "amq.ctag-1"})}),
              ElementsAre("ok", "send 1: basic.cancel amq.ctag-1"));
  EXPECT_THAT(receive(machine, {method(1, in::BasicCancelOk{.consumer_tag = "amq.ctag-1"})}),
              ElementsAre("end: The consumer was cancelled"));
}

TEST(AmqpConsumerMachine, ABrokenConnectionGivesAnErrorItemThenTheEnd) {
  ConsumerMachine machine = consuming();
  receive(machine, {deliver(1), header(5), body("ab")});
  EXPECT_THAT(describe(machine.failed(Error("heartbeat timeout, connection closed"))),
              ElementsAre("error: heartbeat timeout, connection closed",
                          "end: heartbeat timeout, connection closed", "disconnect"));
  EXPECT_FALSE(machine.connection_open());
  EXPECT_THAT(machine.failed(Error("again")), IsEmpty());
  EXPECT_THAT(receive(machine, {body("cde")}), IsEmpty());
  EXPECT_EQ(sent(machine.call(out::ConnectionClose{})),
            "refused: heartbeat timeout, connection closed");
}

TEST(AmqpConsumerMachine, ABrokenConnectionFailsTheCallInFlight) {
  ConsumerMachine machine;
  machine.call(out::ChannelOpen{});
  EXPECT_THAT(describe(machine.failed(Error("connection closed unexpectedly"))),
              ElementsAre("failed: connection closed unexpectedly", "disconnect"));
  EXPECT_EQ(machine.stream_end().reason, "No consumer was started");
}

TEST(AmqpConsumerMachine, AnAbandonedCallsAnswerIsDropped) {
  ConsumerMachine machine;
  machine.call(out::ChannelOpen{});
  machine.received(method(1, in::ChannelOpenOk{}));
  machine.call(QueueDeclare{.name = "slow"});
  machine.abandon_call();
  machine.call(QueueBind{.queue = "slow", .exchange = "events", .routing_key = "k"});
  EXPECT_THAT(receive(machine, {method(1, in::QueueDeclareOk{.queue = "slow"})}), IsEmpty());
  EXPECT_THAT(receive(machine, {method(1, in::QueueBindOk{})}), ElementsAre("ok"));
  // An answer that does not fit the call is a failure of that call.
  machine.call(QueueBind{.queue = "slow", .exchange = "events", .routing_key = "k"});
  EXPECT_THAT(receive(machine, {method(1, in::ExchangeDeclareOk{})}),
              ElementsAre("failed: unexpected method received"));
  EXPECT_THAT(receive(machine, {method(1, in::ExchangeDeclareOk{})}), IsEmpty());
}

TEST(AmqpConsumerMachine, ClosingEndsTheStreamWithoutAnError) {
  ConsumerMachine machine = consuming();
  EXPECT_EQ(sent(machine.call(out::ConnectionClose{.reply_code = 200, .reply_text = "bye"})),
            "send 0: connection.close 200");
  EXPECT_EQ(sent(machine.send(out::BasicAck{.delivery_tag = 1})),
            "refused: The connection is closing");
  EXPECT_THAT(receive(machine, {method(0, in::ConnectionCloseOk{})}),
              ElementsAre("ok", "end: The connection was closed", "disconnect"));
}

}  // namespace
}  // namespace ondrel::amqp::detail
