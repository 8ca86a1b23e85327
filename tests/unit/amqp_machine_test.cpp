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

// Merges several lambdas into one callable for std::visit: the using-declaration puts each
// lambda's call operator into a single overload set, and the alternative held picks the overload
// by its type. No deduction guide is written, so `Overloaded{...}` counts on C++20 deducing the
// template arguments of an aggregate.
template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

// Turns an outgoing method into one short line, so a test can compare whole sequences as strings.
// The text leaves fields out: start-ok prints its mechanism but not its response or capabilities,
// so a test that cares about those has to read the struct itself. There is no catch-all handler,
// so a new alternative in the variant needs a handler here before this compiles.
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

// The text of one action, whose prefix tells the kinds apart: "send", "tune", "ok" or "failed" for
// a call's result, and "delivery", "error" or "end" for an item of the consumer's stream. The
// expected lists in the tests are written in this form, so a change of wording here changes them
// all.
std::string describe(const Action& action) {
  return std::visit(
      Overloaded{
          [](const SendProtocolHeader&) { return std::string("protocol header"); },
          [](const Send& send) {
            // The channel number comes first because it is part of what is checked: login and
            // connection methods go out on channel 0, the consumer's on channel 1.
            return fmt::format("send {}: {}", send.channel, describe(send.method));
          },
          [](const Tune& tune) {
            return fmt::format("tune {} {} {}", tune.channel_max, tune.frame_max, tune.heartbeat);
          },
          [](const Complete& complete) -> std::string {
            // The error has to be looked at first, as the result is dereferenced just below and
            // holds a value only on success.
            if (!complete.result) {
              return "failed: " + complete.result.error().message();
            }
            // A declared queue is the one successful answer whose contents are printed, as name,
            // message count and consumer count, for example "ok: sensor.timer 3 1". Other
            // successes read plain "ok".
            if (const auto* queue = std::get_if<DeclaredQueue>(&*complete.result)) {
              return fmt::format("ok: {} {} {}", queue->name, queue->message_count,
                                 queue->consumer_count);
            }
            return "ok";
          },
          [](const Emit& emit) {
            return std::visit(
                Overloaded{
                    [](const Delivery& delivery) {
                      // The quotes make an empty body visible as ''. A body that was not kept also
                      // prints the size its header announced, so "'' dropped 5" can be told from a
                      // delivery that was empty to begin with.
                      return fmt::format(
                          "delivery {} {} '{}'{}{}", delivery.delivery_tag, delivery.routing_key,
                          delivery.body, delivery.redelivered ? " redelivered" : "",
                          delivery.body_dropped ? fmt::format(" dropped {}", delivery.body_size)
                                                : "");
                    },
                    [](const Error& error) { return "error: " + error.message(); },
                    [](const StreamEnd& end) {
                      // Keeps an end we asked for apart from one that came from the broker or a
                      // failure; several tests differ in nothing but this mark.
                      return (end.requested ? "end (requested): " : "end: ") + end.reason;
                    },
                },
                emit.item);
          },
          [](const Disconnect&) { return std::string("disconnect"); },
      },
      action);
}

// Keeps the order of the actions, so an ElementsAre on the result checks the sequence as well as
// the contents: an answer to the broker must be listed before the disconnect that follows it.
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
  // The default offer is chosen with care: "AMQPLAIN" itself ends in "PLAIN", so the mechanism has
  // to be found as a whole word of the list. The "no PLAIN" case further down offers "AMQPLAIN
  // EXTERNAL" and must be refused.
  return method(
      0, in::ConnectionStart{.version_major = 0, .version_minor = 9, .mechanisms = mechanisms});
}

in::Frame broker_tune(std::uint16_t channel_max, std::uint32_t frame_max, std::uint16_t heartbeat) {
  return method(0, in::ConnectionTune{
                       .channel_max = channel_max, .frame_max = frame_max, .heartbeat = heartbeat});
}

// A login that has not started yet. Its default heartbeat of 30 is below the 60 that most tests
// let the broker propose, so the agreed value shows which side's proposal won.
Handshake handshake(std::uint16_t heartbeat = 30) {
  return Handshake(LoginSettings{
      .user = "guest", .password = "s3cret", .vhost = "/sensors", .heartbeat = heartbeat});
}

// The whole successful login, one broker frame at a time: each frame goes in through received(),
// and the actions it returns are what the connection would have to carry out, in that order.
TEST(AmqpHandshake, LogsInStepByStep) {
  Handshake login = handshake();
  EXPECT_THAT(describe(login.start()), ElementsAre("protocol header"));

  Actions started = login.received(broker_start());
  // Fatal, since the next line indexes the first action.
  ASSERT_EQ(started.size(), 1u);
  const auto& start_ok = std::get<out::StartOk>(std::get<Send>(started[0]).method);
  EXPECT_EQ(start_ok.mechanism, "PLAIN");
  // The length is given because the text starts with a zero byte: built from the bare literal, the
  // string would be empty. The 13 bytes are 1 + 5 for the zero and "guest", then 1 + 6 for the
  // zero and "s3cret".
  EXPECT_EQ(start_ok.response, std::string("\0guest\0s3cret", 13));
  EXPECT_THAT(start_ok.capabilities, ::testing::Contains("consumer_cancel_notify"));

  // One frame yields three actions. The agreed limits are reported before tune-ok goes out, and
  // connection.open follows at once, as tune-ok gets no answer to wait for. The heartbeat is the
  // smaller of our 30 and the broker's 60.
  EXPECT_THAT(describe(login.received(broker_tune(2047, 131072, 60))),
              ElementsAre("tune 2047 131072 30", "send 0: tune-ok 2047 131072 30",
                          "send 0: connection.open /sensors"));
  // Having sent connection.open is not enough: the login is over when the broker answers it.
  EXPECT_FALSE(login.finished());
  EXPECT_THAT(describe(login.received(method(0, in::ConnectionOpenOk{}))), ElementsAre("ok"));
  EXPECT_TRUE(login.finished());
  EXPECT_EQ(login.agreed(), (Tune{.channel_max = 2047, .frame_max = 131072, .heartbeat = 30}));
}

// Checks the two functions that settle the heartbeat on their own, without a login:
// negotiate_heartbeat combines both sides' proposals, and proposed_heartbeat turns a configured
// duration into the 16-bit number of seconds we propose.
TEST(AmqpHandshake, HeartbeatsAreNeverOff) {
  struct Case {
    std::uint16_t ours;
    std::uint16_t theirs;
    std::uint16_t agreed;
  };
  const Case cases[] = {
      // The smaller of two proposals.
      {30, 60, 30},
      {30, 10, 10},
      {1, 60, 1},
      {65535, 65535, 65535},
      // The broker proposing none (0) leaves ours.
      {30, 0, 30},
      {1, 0, 1},
      // Ours is at least 1 s.
      {0, 0, 1},
      {0, 60, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(negotiate_heartbeat(c.ours, c.theirs), c.agreed) << c.ours << " " << c.theirs;
  }
  using std::chrono::seconds;
  // The duration is clamped to 1 to 65535 before it is narrowed. Without the clamp, 100000 s cut
  // to 16 bits would become 34464, and a negative value would turn into a large positive one.
  EXPECT_EQ(proposed_heartbeat(seconds(30)), 30);
  EXPECT_EQ(proposed_heartbeat(seconds(1)), 1);
  EXPECT_EQ(proposed_heartbeat(seconds(0)), 1);
  EXPECT_EQ(proposed_heartbeat(seconds(-5)), 1);
  EXPECT_EQ(proposed_heartbeat(seconds(65535)), 65535);
  EXPECT_EQ(proposed_heartbeat(seconds(100000)), 65535);
}

// The same rules seen through a real login, together with the channel and frame limits. With our
// limits of 2047 channels and 131072 bytes, a proposal of 4000 and 1048576 leaves ours, 16 and
// 4096 replace them, and 0 and 0 count as no limit from the broker rather than as the smallest
// value.
TEST(AmqpHandshake, AgreesOnTheLowerLimitsWhereZeroMeansNone) {
  struct Case {
    std::uint16_t wanted_heartbeat;
    in::ConnectionTune proposed;
    Tune agreed;
  };
  const Case cases[] = {
      // Heartbeats: the smaller of the two, ours when the broker proposes none.
      {30, {2047, 131072, 60}, {2047, 131072, 30}},
      {30, {2047, 131072, 0}, {2047, 131072, 30}},
      {5, {2047, 131072, 60}, {2047, 131072, 5}},
      {120, {2047, 131072, 60}, {2047, 131072, 60}},
      {5, {2047, 131072, 0}, {2047, 131072, 5}},
      // Zero is not "off": heartbeats stay on at 1 s.
      {0, {2047, 131072, 60}, {2047, 131072, 1}},
      {0, {2047, 131072, 0}, {2047, 131072, 1}},
      // The broker's smaller limits win; its "no limit" leaves ours.
      {60, {16, 4096, 60}, {16, 4096, 60}},
      {60, {0, 0, 60}, {2047, 131072, 60}},
      {60, {4000, 1048576, 60}, {2047, 131072, 60}},
  };
  for (const Case& c : cases) {
    Handshake login = handshake(c.wanted_heartbeat);
    // The tune is accepted only at its own step, so the header and connection.start have to come
    // first; their actions are not looked at here.
    login.start();
    login.received(broker_start());
    Actions tuned = login.received(method(0, c.proposed));
    ASSERT_FALSE(tuned.empty());
    // Counts on the agreed limits being the first action of the step; if another kind of action
    // came first, std::get would throw and fail the test.
    EXPECT_EQ(std::get<Tune>(tuned[0]), c.agreed)
        << "proposed " << c.proposed.channel_max << " " << c.proposed.frame_max << " "
        << c.proposed.heartbeat;
  }
}

// Each way a login can fail ends in a failed result carrying the reason, followed by a disconnect.
// When the broker closes the connection itself, close-ok is sent before both; when we reject what
// it sent, nothing more is sent to it.
TEST(AmqpHandshake, FailsWithTheReason) {
  struct Case {
    const char* what;
    std::vector<in::Frame> frames;
    // What the last frame alone must produce. The actions of the frames before it are overwritten
    // in the loop and go unchecked.
    std::vector<std::string> last_actions;
  };
  // The cases fail at different steps: the refused login after start-ok, the unknown vhost after
  // connection.open, the others on a frame that does not fit. The last two differ in what is
  // wrong: open-ok is a login method that came too early, while a method on channel 1 has no place
  // in a login at all.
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
    // finished() means the login is over, not that it succeeded, so it holds after a failure too.
    // A valid connection.start that arrives afterwards must not revive it.
    EXPECT_TRUE(login.finished()) << c.what;
    EXPECT_THAT(login.received(broker_start()), IsEmpty()) << c.what;
  }
}

// The connection may break before the broker has said anything. The failure is reported once, with
// the first reason; a second failure adds no actions, so a caller gets one result and one
// disconnect.
TEST(AmqpHandshake, ALostConnectionFailsTheLogin) {
  Handshake login = handshake();
  login.start();
  EXPECT_THAT(describe(login.failed(Error("connection closed unexpectedly"))),
              ElementsAre("failed: connection closed unexpectedly", "disconnect"));
  EXPECT_THAT(login.failed(Error("again")), IsEmpty());
}

// ---- After the login

std::string sent(const Result<Send>& send) {
  // Tells what came of a request to the machine: the frame to write, in the same words as any
  // other send, or the reason it was refused. A refusal produces no frame, so tests can use it to
  // check which requests each state allows.
  return send ? describe(Action(*send)) : "refused: " + send.error().message();
}

// The first of the frames that make up a delivery: this method, then a content header with the
// body's size, then body frames until that size is reached. The channel and the consumer tag match
// those set up by consuming().
in::Frame deliver(std::uint64_t tag, std::string_view routing_key = "rule.created") {
  return method(1, in::BasicDeliver{.consumer_tag = "tag",
                                    .delivery_tag = tag,
                                    .redelivered = false,
                                    .exchange = "events",
                                    .routing_key = routing_key});
}

// `size` is the length of the whole body, however many body frames carry it.
in::Frame header(std::uint64_t size) {
  return in::ContentHeader{.channel = 1, .body_size = size};
}

in::Frame body(std::string_view bytes) {
  return in::ContentBody{.channel = 1, .bytes = bytes};
}

// Feeds the frames one after another and joins what they produce into one list. The order of the
// items is checked this way, but not which of the frames brought each one about.
std::vector<std::string> receive(ConsumerMachine& machine, const std::vector<in::Frame>& frames) {
  std::vector<std::string> all;
  for (const in::Frame& frame : frames) {
    // The strings are owned by the vector that describe() returns, which lives as long as the
    // loop, so they can be moved out although the actions they were made from are already gone.
    for (std::string& line : describe(machine.received(frame))) {
      all.push_back(std::move(line));
    }
  }
  return all;
}

// A machine whose channel is open and whose consumer "tag" has started.
ConsumerMachine consuming() {
  // The set-up has to follow the protocol: basic.consume would be refused before channel.open is
  // answered. The checks here are EXPECT rather than ASSERT because gtest's fatal assertions need
  // a function that returns void.
  ConsumerMachine machine;
  EXPECT_TRUE(machine.call(out::ChannelOpen{}));
  machine.received(method(1, in::ChannelOpenOk{}));
  EXPECT_TRUE(machine.call(Consume{.queue = "sensor.timer", .consumer_tag = "tag"}));
  machine.received(method(1, in::BasicConsumeOk{.consumer_tag = "tag"}));
  EXPECT_TRUE(machine.stream_open());
  return machine;
}

// Walks through the whole set-up and what is refused along the way. call() is for methods the
// broker answers, and its result arrives later as an "ok" or "failed" action; send() is for those
// without an answer, such as basic.ack and basic.publish.
TEST(AmqpConsumerMachine, SetsUpTheTopologyOneAnswerAtATime) {
  ConsumerMachine machine;
  EXPECT_EQ(sent(machine.call(QueueDeclare{.name = "early"})), "refused: No channel is open");
  EXPECT_EQ(sent(machine.call(out::ChannelOpen{})), "send 1: channel.open");
  // A channel that was asked for but not confirmed is a state of its own, with its own message:
  // the open request is out, yet nothing else may be sent on the channel.
  EXPECT_EQ(sent(machine.send(out::BasicAck{.delivery_tag = 1})),
            "refused: The channel is not open yet");
  EXPECT_THAT(receive(machine, {method(1, in::ChannelOpenOk{})}), ElementsAre("ok"));
  EXPECT_EQ(sent(machine.call(out::ChannelOpen{})), "refused: The channel was opened already");

  EXPECT_EQ(sent(machine.call(ExchangeDeclare{.name = "events", .type = "topic", .durable = true})),
            "send 1: exchange.declare events topic");
  EXPECT_THAT(receive(machine, {method(1, in::ExchangeDeclareOk{})}), ElementsAre("ok"));
  EXPECT_EQ(sent(machine.call(QueueDeclare{.name = "sensor.timer", .durable = true})),
            "send 1: queue.declare sensor.timer");
  // The answer's counts are passed on to the caller, here 3 messages waiting and 1 consumer.
  EXPECT_THAT(receive(machine, {method(1, in::QueueDeclareOk{.queue = "sensor.timer",
                                                             .message_count = 3,
                                                             .consumer_count = 1})}),
              ElementsAre("ok: sensor.timer 3 1"));
  EXPECT_EQ(sent(machine.call(QueueBind{
                .queue = "sensor.timer", .exchange = "events", .routing_key = "rule.created"})),
            "send 1: queue.bind sensor.timer events rule.created");
  EXPECT_THAT(receive(machine, {method(1, in::QueueBindOk{})}), ElementsAre("ok"));

  // Before a consumer exists the stream counts as ended, and it already has a reason to give to
  // whoever asks.
  EXPECT_FALSE(machine.stream_open());
  EXPECT_EQ(machine.stream_end().reason, "No consumer was started");
  EXPECT_EQ(sent(machine.call(Consume{.queue = "sensor.timer", .consumer_tag = "tag"})),
            "send 1: basic.consume sensor.timer tag");
  // The stream is open from the moment basic.consume is handed out, not from the broker's answer
  // to it.
  EXPECT_TRUE(machine.stream_open());
  EXPECT_THAT(receive(machine, {method(1, in::BasicConsumeOk{.consumer_tag = "tag"})}),
              ElementsAre("ok"));
  // A machine carries one consumer; a second is refused even under another tag and on another
  // queue.
  EXPECT_EQ(sent(machine.call(Consume{.queue = "other", .consumer_tag = "second"})),
            "refused: A consumer was started already");
  EXPECT_EQ(sent(machine.send(out::BasicAck{.delivery_tag = 1})), "send 1: basic.ack 1");
  EXPECT_EQ(sent(machine.send(out::BasicPublish{
                .exchange = "events", .routing_key = "rule.enabled", .body = "{}"})),
            "send 1: basic.publish events rule.enabled {}");
}

TEST(AmqpConsumerMachine, AssemblesDeliveriesFromTheirFrames) {
  ConsumerMachine machine = consuming();
  // The delivery appears with the frame that completes it: 6 bytes of "hello " and 5 of "world"
  // make the 11 announced.
  EXPECT_THAT(receive(machine, {deliver(1), header(11), body("hello "), body("world")}),
              ElementsAre("delivery 1 rule.created 'hello world'"));
  // With a size of 0 the header itself completes the delivery. Waiting for a body frame would hang
  // here, as none follows.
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

// Frames that do not fit together cost one delivery, not the consumer: an error item takes its
// place and the assembly starts afresh. The message names the delivery tag when a deliver method
// came first, and says only that there was none when a header or body arrived by itself.
TEST(AmqpConsumerMachine, ADeliveryThatCannotBeReadIsAnErrorItemAndTheStreamGoesOn) {
  struct Case {
    const char* what;
    std::vector<in::Frame> frames;
    std::vector<std::string> items;
  };
  // Each case breaks the order of method, header and body at a different point. In the one that is
  // too long, 3 bytes are announced and 2 + 2 arrive, so the second body frame raises the error.
  // An interrupting delivery is not lost with the one it cut short: delivery 5 is assembled as
  // usual.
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
    // A complete delivery right after the error shows that nothing of the broken one is left over,
    // neither its bytes nor its announced size.
    EXPECT_THAT(receive(machine, {deliver(9), header(1), body("z")}),
                ElementsAre("delivery 9 rule.created 'z'"))
        << c.what;
  }
}

// The broker can end consuming at three levels, and what still works afterwards depends on which.
// A cancelled consumer leaves the channel usable, so earlier deliveries can still be acknowledged;
// a closed channel or connection refuses the acknowledgement with the broker's own reason. The
// disconnect comes only with the closed connection.
TEST(AmqpConsumerMachine, TheBrokerEndsTheStream) {
  struct Case {
    const char* what;
    in::Frame frame;
    std::vector<std::string> actions;
    // What an acknowledgement attempted after the end gives, as sent() words it.
    std::string ack_after;
  };
  // The first two cases differ in no_wait alone: when the broker waits for an answer, cancel-ok
  // has to go out before the stream's end is reported.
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
      {"broker shut down",
       method(0, in::ConnectionClose{.reply_code = 320,
                                     .reply_text = "CONNECTION_FORCED - broker forced connection "
                                                   "closure with reason 'shutdown'"}),
       {"send 0: connection.close-ok",
        "end: The broker closed the connection: 320 CONNECTION_FORCED - broker forced connection "
        "closure with reason 'shutdown'",
        "disconnect"},
       "refused: The broker closed the connection: 320 CONNECTION_FORCED - broker forced "
       "connection closure with reason 'shutdown'"},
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
    // The reason kept in the machine must be the one the end item carried, so whoever asks later
    // reads the same text as whoever saw the item.
    EXPECT_THAT(c.actions, ::testing::Contains("end: " + machine.stream_end().reason)) << c.what;
    EXPECT_FALSE(machine.stream_end().requested) << c.what;
    EXPECT_EQ(sent(machine.send(out::BasicAck{.delivery_tag = 1})), c.ack_after) << c.what;
    // Nothing is delivered after the end.
    EXPECT_THAT(receive(machine, {deliver(2), header(0)}), IsEmpty()) << c.what;
    // With the stream over there is no consumer left to cancel, so no frame is made.
    EXPECT_FALSE(machine.cancel()) << c.what;
  }
}

// A refused declaration is answered by the broker closing the channel rather than by a method of
// its own. The close therefore completes the waiting call as failed, and as no consumer was
// started there is no end item.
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
  // Compares the first 40 characters, exactly the length of the expected prefix; the broker's long
  // explanation after it was checked above.
  EXPECT_EQ(sent(machine.call(QueueDeclare{.name = "q"})).substr(0, 40),
            "refused: The broker closed the channel: ");
  // The connection itself is still up: it can be closed in order.
  EXPECT_EQ(sent(machine.call(out::ConnectionClose{.reply_code = 200, .reply_text = "bye"})),
            "send 0: connection.close 200");
  // The caller's close gets its result before the disconnect is ordered, and only then does the
  // machine count the connection as closed.
  EXPECT_THAT(receive(machine, {method(0, in::ConnectionCloseOk{})}),
              ElementsAre("ok", "disconnect"));
  EXPECT_FALSE(machine.connection_open());
}

// An orderly cancel: cancel() returns the frame to send, and the stream stays open until the
// broker's cancel-ok, because deliveries may already be on their way.
TEST(AmqpConsumerMachine, OurCancelEndsTheStreamOnceTheBrokerConfirms) {
  ConsumerMachine machine = consuming();
  auto cancelling = machine.cancel();
  ASSERT_TRUE(cancelling);
  EXPECT_EQ(describe(Action(*cancelling)), "send 1: basic.cancel tag");
  // A cancel is sent once; asking again while it is under way gives no second frame.
  EXPECT_FALSE(machine.cancel());
  // What the broker had sent before it saw the cancel is still ours to handle and acknowledge.
  EXPECT_THAT(receive(machine, {deliver(1), header(1), body("a")}),
              ElementsAre("delivery 1 rule.created 'a'"));
  EXPECT_TRUE(machine.stream_open());
  EXPECT_THAT(receive(machine, {method(1, in::BasicCancelOk{.consumer_tag = "tag"})}),
              ElementsAre("end (requested): The consumer was cancelled"));
  EXPECT_EQ(machine.stream_end(),
            (StreamEnd{.reason = "The consumer was cancelled", .requested = true}));
  // Cancelling ends the consumer but not the channel, so the delivery handled above can still be
  // acknowledged.
  EXPECT_EQ(sent(machine.send(out::BasicAck{.delivery_tag = 1})), "send 1: basic.ack 1");
  // A confirmed cancel leaves nothing for its deadline to do.
  EXPECT_THAT(machine.cancel_unconfirmed(std::chrono::seconds(2)), IsEmpty());
}

// cancel() returns no frame while there is no started consumer to name. The wish is kept, and the
// machine issues basic.cancel itself, right after the "ok" that basic.consume-ok brings; without
// that, a cancel made during the start would be lost and the consumer would run on.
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
              ElementsAre("end (requested): The consumer was cancelled"));
}

// A failure of the connection reaches a running consumer twice, as an error item and as the end's
// reason, and then orders the disconnect.
TEST(AmqpConsumerMachine, ABrokenConnectionGivesAnErrorItemThenTheEnd) {
  ConsumerMachine machine = consuming();
  // Leaves a delivery half read, with 2 of its 5 bytes there. It gets no error of its own when the
  // connection fails.
  receive(machine, {deliver(1), header(5), body("ab")});
  EXPECT_THAT(describe(machine.failed(Error("heartbeat timeout, connection closed"))),
              ElementsAre("error: heartbeat timeout, connection closed",
                          "end: heartbeat timeout, connection closed", "disconnect"));
  EXPECT_FALSE(machine.connection_open());
  EXPECT_THAT(machine.failed(Error("again")), IsEmpty());
  // These 3 bytes would complete the half-read delivery, but after a failure frames are ignored
  // and nothing is delivered.
  EXPECT_THAT(receive(machine, {body("cde")}), IsEmpty());
  // Even a close is refused now, and with the first failure's reason rather than that of the
  // second one, "again".
  EXPECT_EQ(sent(machine.call(out::ConnectionClose{})),
            "refused: heartbeat timeout, connection closed");
}

// Without a consumer there is no stream to tell, so the failure goes to the waiting call alone: no
// error item and no end item, and the stream's reason stays what it was.
TEST(AmqpConsumerMachine, ABrokenConnectionFailsTheCallInFlight) {
  ConsumerMachine machine;
  machine.call(out::ChannelOpen{});
  EXPECT_THAT(describe(machine.failed(Error("connection closed unexpectedly"))),
              ElementsAre("failed: connection closed unexpectedly", "disconnect"));
  EXPECT_EQ(machine.stream_end().reason, "No consumer was started");
}

// Abandoning a call does not recall it: the broker still answers, in the order it was asked. The
// machine has to remember that one answer is owed to nobody; otherwise the late queue.declare-ok
// would be taken as the answer to queue.bind and fail it.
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
  // The wrong kind of answer fails the call but does not disconnect. The call is over after that,
  // so the same frame a second time finds nobody waiting and is ignored.
  EXPECT_THAT(receive(machine, {method(1, in::ExchangeDeclareOk{})}),
              ElementsAre("failed: unexpected method received"));
  EXPECT_THAT(receive(machine, {method(1, in::ExchangeDeclareOk{})}), IsEmpty());
}

// Closing the connection ourselves while consuming: from the request on nothing more may be sent,
// and the broker's close-ok then completes the call, ends the stream as requested and disconnects,
// in that order and with no error item.
TEST(AmqpConsumerMachine, ClosingEndsTheStreamWithoutAnError) {
  ConsumerMachine machine = consuming();
  EXPECT_EQ(sent(machine.call(out::ConnectionClose{.reply_code = 200, .reply_text = "bye"})),
            "send 0: connection.close 200");
  EXPECT_EQ(sent(machine.send(out::BasicAck{.delivery_tag = 1})),
            "refused: The connection is closing");
  EXPECT_THAT(receive(machine, {method(0, in::ConnectionCloseOk{})}),
              ElementsAre("ok", "end (requested): The connection was closed", "disconnect"));
  EXPECT_TRUE(machine.stream_end().requested);
}

// `requested` tells who ended the stream, not whether we had a cancel under way. Here the broker's
// close overtakes our cancel, so the end is the broker's, and the cancel's deadline finds nothing
// left to do.
TEST(AmqpConsumerMachine, ABrokerCloseWhileCancellingIsNotOurEnd) {
  ConsumerMachine machine = consuming();
  ASSERT_TRUE(machine.cancel());
  EXPECT_THAT(
      receive(machine, {method(0, in::ConnectionClose{.reply_code = 320,
                                                      .reply_text = "CONNECTION_FORCED"})}),
      ElementsAre("send 0: connection.close-ok",
                  "end: The broker closed the connection: 320 CONNECTION_FORCED", "disconnect"));
  EXPECT_FALSE(machine.stream_end().requested);
  EXPECT_THAT(machine.cancel_unconfirmed(std::chrono::seconds(2)), IsEmpty());
}

// ---- Deadlines

using std::chrono::milliseconds;
using std::chrono::seconds;

// No time passes in this test: the caller reports that the limit ran out, and the machine uses the
// value for the text. An unanswered call costs the whole connection, since its late answer could
// no longer be told from later ones with certainty by the caller who gave up on it.
TEST(AmqpConsumerMachine, APassedDeadlineFailsTheCallAndGivesUpTheConnection) {
  struct Case {
    const char* what;
    bool consuming;
    out::Method call;
    milliseconds limit;
    std::vector<std::string> actions;
  };
  // A consumer sees the missed deadline as an error item and an end, between the failed call and
  // the disconnect; without a consumer those two are left out. The limits also exercise the text:
  // 1500 ms is no whole number of seconds, so it stays in milliseconds.
  const Case cases[] = {
      {"channel.open, no consumer",
       false,
       out::ChannelOpen{},
       seconds(30),
       {"failed: No answer from the broker to channel.open within 30 s", "disconnect"}},
      {"queue.declare while consuming",
       true,
       QueueDeclare{.name = "q"},
       seconds(30),
       {"failed: No answer from the broker to queue.declare within 30 s",
        "error: No answer from the broker to queue.declare within 30 s",
        "end: No answer from the broker to queue.declare within 30 s", "disconnect"}},
      {"exchange.declare",
       true,
       ExchangeDeclare{.name = "e", .type = "topic"},
       milliseconds(1500),
       {"failed: No answer from the broker to exchange.declare within 1500 ms",
        "error: No answer from the broker to exchange.declare within 1500 ms",
        "end: No answer from the broker to exchange.declare within 1500 ms", "disconnect"}},
      {"queue.bind",
       true,
       QueueBind{.queue = "q", .exchange = "e", .routing_key = "k"},
       seconds(5),
       {"failed: No answer from the broker to queue.bind within 5 s",
        "error: No answer from the broker to queue.bind within 5 s",
        "end: No answer from the broker to queue.bind within 5 s", "disconnect"}},
      // Our own close: the stream ends as asked, without an error item.
      {"connection.close while consuming",
       true,
       out::ConnectionClose{.reply_code = 200, .reply_text = "bye"},
       milliseconds(300),
       {"failed: No answer from the broker to connection.close within 300 ms",
        "end (requested): No answer from the broker to connection.close within 300 ms",
        "disconnect"}},
  };
  for (const Case& c : cases) {
    ConsumerMachine machine;
    // The channel.open case needs a new machine, because consuming() has its channel open already
    // and a second open would be refused. On that new machine the deadline is also tried with no
    // call waiting, where it must do nothing.
    if (c.consuming) {
      machine = consuming();
    } else {
      EXPECT_THAT(machine.deadline_passed(c.limit), IsEmpty()) << "nothing awaited";
    }
    ASSERT_TRUE(machine.call(c.call)) << c.what;
    EXPECT_EQ(describe(machine.deadline_passed(c.limit)), c.actions) << c.what;
    EXPECT_FALSE(machine.connection_open()) << c.what;
    EXPECT_FALSE(machine.stream_open()) << c.what;
    // Every later use fails at once, and the deadline has nothing more to do.
    const std::string reason = c.actions.front().substr(std::string("failed: ").size());
    // The reason is the first action without its "failed: " prefix, and both call() and send()
    // have to repeat it.
    EXPECT_EQ(sent(machine.call(QueueDeclare{.name = "later"})), "refused: " + reason) << c.what;
    EXPECT_EQ(sent(machine.send(out::BasicAck{.delivery_tag = 1})), "refused: " + reason) << c.what;
    EXPECT_THAT(machine.deadline_passed(c.limit), IsEmpty()) << c.what;
    // The answer that comes after the deadline is ignored, even where it fits the call that was
    // given up.
    EXPECT_THAT(receive(machine, {method(1, in::QueueDeclareOk{.queue = "q"})}), IsEmpty());
  }
}

// Once the caller has abandoned its call, a deadline that still fires for it must neither report a
// failure nor drop the connection, which others may go on using.
TEST(AmqpConsumerMachine, TheDeadlineOfAnAbandonedCallIsNobodysConcern) {
  ConsumerMachine machine;
  machine.call(out::ChannelOpen{});
  machine.abandon_call();
  EXPECT_THAT(machine.deadline_passed(seconds(30)), IsEmpty());
  EXPECT_TRUE(machine.connection_open());
}

// A cancel the broker never confirms is still our own end, so it is marked as requested. Unlike an
// unanswered connection.close it also gives an error item, and the connection is dropped. The
// checks before the cancel and after the end show that this deadline acts only while a cancel is
// under way.
TEST(AmqpConsumerMachine, AnUnconfirmedCancelEndsTheStreamAsAskedAndDropsTheConnection) {
  ConsumerMachine machine = consuming();
  EXPECT_THAT(machine.cancel_unconfirmed(seconds(2)), IsEmpty()) << "no cancel under way";
  ASSERT_TRUE(machine.cancel());
  EXPECT_THAT(describe(machine.cancel_unconfirmed(seconds(2))),
              ElementsAre("error: No answer from the broker to basic.cancel within 2 s",
                          "end (requested): No answer from the broker to basic.cancel within 2 s",
                          "disconnect"));
  EXPECT_EQ(machine.stream_end(),
            (StreamEnd{.reason = "No answer from the broker to basic.cancel within 2 s",
                       .requested = true}));
  EXPECT_FALSE(machine.connection_open());
  EXPECT_THAT(machine.cancel_unconfirmed(seconds(2)), IsEmpty());
}

// dropped() differs from failed() in what the consumer sees: the end counts as requested and no
// error item comes before it. Like failed(), it acts once.
TEST(AmqpConsumerMachine, DroppingTheConnectionOurselvesEndsTheStreamAsAsked) {
  ConsumerMachine machine = consuming();
  EXPECT_THAT(describe(machine.dropped(Error("Closed without waiting"))),
              ElementsAre("end (requested): Closed without waiting", "disconnect"));
  EXPECT_FALSE(machine.connection_open());
  EXPECT_THAT(machine.dropped(Error("again")), IsEmpty());
}

// Durations are written in seconds when they are a whole number of them and in milliseconds
// otherwise: 2500 ms stays as it is, while zero reads "0 s".
TEST(AmqpProtocol, TextsForTimesAndSilence) {
  EXPECT_EQ(duration_text(seconds(30)), "30 s");
  EXPECT_EQ(duration_text(milliseconds(300)), "300 ms");
  EXPECT_EQ(duration_text(milliseconds(2500)), "2500 ms");
  EXPECT_EQ(duration_text(milliseconds(0)), "0 s");
  EXPECT_EQ(no_answer("queue.declare", seconds(30)).message(),
            "No answer from the broker to queue.declare within 30 s");
  EXPECT_EQ(missed_heartbeats(1).message(),
            "Missed heartbeats: nothing from the broker for 2 s (two heartbeat intervals)");
  // Twice the largest interval no longer fits in 16 bits: 2 x 65535 is 131070, which would read
  // 65534 if it were cut back to the interval's own type.
  EXPECT_EQ(missed_heartbeats(65535).message(),
            "Missed heartbeats: nothing from the broker for 131070 s (two heartbeat intervals)");
  EXPECT_EQ(broker_closed("connection", 320,
                          "CONNECTION_FORCED - broker forced connection closure with reason "
                          "'shutdown'")
                .message(),
            "The broker closed the connection: 320 CONNECTION_FORCED - broker forced connection "
            "closure with reason 'shutdown'");
}

// ---- Bounded bodies

ConsumerMachine consuming_with_limit(std::size_t limit) {
  ConsumerMachine machine;
  machine.call(out::ChannelOpen{});
  machine.received(method(1, in::ChannelOpenOk{}));
  // The limit is given with basic.consume and holds for the consumer's deliveries; 0 means that
  // bodies of any size are kept.
  machine.call(Consume{.queue = "q", .consumer_tag = "tag", .max_body_bytes = limit});
  machine.received(method(1, in::BasicConsumeOk{.consumer_tag = "tag"}));
  return machine;
}

// A body over the limit still gives a delivery, with its tag, its announced size and a mark that
// the body was dropped, so the consumer can acknowledge it and tell how large it was. The choice
// is made by keeps_body from the announced size, before any body frame is read.
TEST(AmqpConsumerMachine, ABodyOverTheLimitIsCountedNotKept) {
  EXPECT_TRUE(keeps_body(5, 0));
  // The size is 64 bits wide, hence the cast: shifting a plain int by 40 would be undefined.
  EXPECT_TRUE(keeps_body(std::uint64_t(1) << 40, 0));
  EXPECT_TRUE(keeps_body(4, 4));
  EXPECT_FALSE(keeps_body(5, 4));
  EXPECT_TRUE(keeps_body(0, 1));

  struct Case {
    const char* what;
    std::size_t limit;
    std::vector<in::Frame> frames;
    std::vector<std::string> items;
  };
  // The limit is inclusive: 5 bytes are kept at a limit of 5 and dropped at 4. Dropping affects
  // one delivery, so the 2-byte body after a dropped one of 6 is kept. Frames of a dropped body
  // are still counted: 2 + 2 bytes against 3 announced give the same error as for a body that is
  // kept.
  const Case cases[] = {
      {"no limit",
       0,
       {deliver(1), header(5), body("ab"), body("cde")},
       {"delivery 1 rule.created 'abcde'"}},
      {"at the limit",
       5,
       {deliver(1), header(5), body("ab"), body("cde")},
       {"delivery 1 rule.created 'abcde'"}},
      {"over the limit",
       4,
       {deliver(1), header(5), body("ab"), body("cde")},
       {"delivery 1 rule.created '' dropped 5"}},
      {"empty body", 4, {deliver(1), header(0)}, {"delivery 1 rule.created ''"}},
      {"dropped, then one kept",
       4,
       {deliver(1), header(6), body("abc"), body("def"), deliver(2), header(2), body("ok")},
       {"delivery 1 rule.created '' dropped 6", "delivery 2 rule.created 'ok'"}},
      // A dropped body is still checked against its announced size.
      {"dropped and too long",
       1,
       {deliver(1), header(3), body("ab"), body("cd")},
       {"error: Could not read delivery 1: its body is longer than its header announced"}},
      {"dropped and interrupted",
       1,
       {deliver(1), header(3), body("ab"), deliver(2), header(0)},
       {"error: Could not read delivery 1: its content was interrupted by the next delivery",
        "delivery 2 rule.created ''"}},
  };
  for (const Case& c : cases) {
    ConsumerMachine machine = consuming_with_limit(c.limit);
    EXPECT_EQ(receive(machine, c.frames), c.items) << c.what;
  }

  // Looks at the delivery itself rather than its text, which prints the size but not the exchange.
  // The 10 bytes announced exceed the limit of 4, so both body frames are counted and neither is
  // stored.
  ConsumerMachine machine = consuming_with_limit(4);
  std::vector<Delivery> delivered;
  for (const in::Frame& frame : {deliver(7), header(10), body("01234"), body("56789")}) {
    for (Action& action : machine.received(frame)) {
      if (auto* emit = std::get_if<Emit>(&action)) {
        // Moved out because the actions go away with the loop. An item that is not a delivery,
        // such as an error, would make std::get throw and fail the test.
        delivered.push_back(std::get<Delivery>(std::move(emit->item)));
      }
    }
  }
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], (Delivery{.body = "",
                                    .routing_key = "rule.created",
                                    .exchange = "events",
                                    .delivery_tag = 7,
                                    .redelivered = false,
                                    .body_size = 10,
                                    .body_dropped = true}));
  EXPECT_EQ(delivered[0].body.capacity(), std::string().capacity()) << "nothing was reserved";
}

}  // namespace
}  // namespace ondrel::amqp::detail
