// The client against a real RabbitMQ node: the private one ctest starts (scripts/broker).
#include "platform/amqp/connection.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "amqp_relay.hpp"
#include "run_on_loop.hpp"
#include "test_broker.hpp"

namespace ondrel::amqp {
namespace {

using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;
using asio::ip::tcp;
using testing::read_first_line;
using testing::Relay;
using testing::run_on_loop;
using testing::TestBroker;

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// ASSERT_* cannot return from a coroutine.
#define CO_ASSERT(condition)                          \
  if (!(condition)) {                                 \
    ADD_FAILURE() << "Assertion failed: " #condition; \
    co_return;                                        \
  }
// For a result that must be a success; the expression may await.
#define CO_ASSERT_OK(...)                                               \
  {                                                                     \
    auto&& outcome_ = __VA_ARGS__;                                      \
    if (!outcome_) {                                                    \
      ADD_FAILURE() << #__VA_ARGS__ << ": " << chain(outcome_.error()); \
      co_return;                                                        \
    }                                                                   \
  }

const TestBroker& broker() {
  return TestBroker::get();
}

// Names no other test (or parallel run) uses.
std::string unique(std::string_view what) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return fmt::format("ondrel.{}.{}.{}", test->name(), what, ::getpid());
}

std::string describe(const StreamItem& item) {
  if (const auto* delivery = std::get_if<Delivery>(&item)) {
    return fmt::format("delivery {} {} ({} bytes)", delivery->delivery_tag, delivery->routing_key,
                       delivery->body.size());
  }
  if (const auto* error = std::get_if<Error>(&item)) {
    return "error: " + error->message();
  }
  const auto& end = std::get<StreamEnd>(item);
  return (end.requested ? "end (requested): " : "end: ") + end.reason;
}

std::string chain(const Error& error) {
  std::string text = error.message();
  for (const Error* cause = error.cause(); cause != nullptr; cause = cause->cause()) {
    text += " <- " + cause->message();
  }
  return text;
}

template <typename T>
std::string outcome_text(const Result<T>& result) {
  return result ? "ok" : chain(result.error());
}

struct Topology {
  std::string exchange;
  std::string queue;
  std::vector<std::string> keys;
};

Topology topology(std::vector<std::string> keys = {"rule.created"}) {
  return Topology{.exchange = unique("events"), .queue = unique("queue"), .keys = std::move(keys)};
}

Result<void> step(Result<void> outcome, const char* what) {
  return with_context(std::move(outcome), what);
}

// Connects and consumes as the listener does: a durable topic exchange, a durable queue bound
// with each key, manual acknowledgement.
asio::awaitable<Result<Connection>> start_consumer(const Topology& topology,
                                                   std::string url = broker().url(),
                                                   ConnectOptions options = {}) {
  auto connection = co_await Connection::connect(std::move(url), std::move(options));
  if (!connection) {
    co_return std::unexpected(std::move(connection.error()).context("connect"));
  }
  auto opened = step(co_await connection->open_channel(), "open channel");
  if (!opened) {
    co_return std::unexpected(std::move(opened.error()));
  }
  ExchangeDeclare exchange{.name = topology.exchange, .type = "topic", .durable = true};
  auto declared = step(co_await connection->declare_exchange(exchange), "declare exchange");
  if (!declared) {
    co_return std::unexpected(std::move(declared.error()));
  }
  auto queue = co_await connection->declare_queue({.name = topology.queue, .durable = true});
  if (!queue) {
    co_return std::unexpected(std::move(queue.error()).context("declare queue"));
  }
  for (const std::string& key : topology.keys) {
    QueueBind binding{.queue = topology.queue, .exchange = topology.exchange, .routing_key = key};
    auto bound = step(co_await connection->bind_queue(binding), "bind");
    if (!bound) {
      co_return std::unexpected(std::move(bound.error()));
    }
  }
  Consume consume{.queue = topology.queue, .consumer_tag = "sensor-timer-consumer"};
  auto consuming = step(co_await connection->consume(consume), "consume");
  if (!consuming) {
    co_return std::unexpected(std::move(consuming.error()));
  }
  co_return std::move(*connection);
}

struct Message {
  std::string routing_key;
  std::string body;
};

// Publishes through a connection of its own, closed in order so that nothing is lost.
asio::awaitable<Result<void>> publish(const std::string& exchange, std::vector<Message> messages,
                                      std::string url = broker().url(),
                                      ConnectOptions options = {}) {
  auto connection = co_await Connection::connect(std::move(url), std::move(options));
  if (!connection) {
    co_return std::unexpected(std::move(connection.error()));
  }
  auto opened = co_await connection->open_channel();
  if (!opened) {
    co_return opened;
  }
  for (Message& message : messages) {
    auto published =
        co_await connection->publish(exchange, message.routing_key, std::move(message.body));
    if (!published) {
      co_return published;
    }
  }
  auto closed = co_await connection->close();
  co_return closed;
}

// The next `count` items, which must all be deliveries.
asio::awaitable<std::vector<Delivery>> take(Connection& connection, std::size_t count) {
  std::vector<Delivery> deliveries;
  while (deliveries.size() < count) {
    StreamItem item = co_await connection.next();
    auto* delivery = std::get_if<Delivery>(&item);
    if (delivery == nullptr) {
      ADD_FAILURE() << "expected a delivery, got " << describe(item);
      break;
    }
    deliveries.push_back(std::move(*delivery));
  }
  co_return deliveries;
}

// The next item, or nothing when `limit` passes first; the wait is then given up.
asio::awaitable<std::optional<StreamItem>> next_within(Connection& connection,
                                                       std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The operator flattens the alternatives: those of StreamItem, then the timer's.
  auto outcome = co_await (connection.next() || timer.async_wait(use_tuple));
  switch (outcome.index()) {
    case 0:
      co_return std::get<0>(std::move(outcome));
    case 1:
      co_return std::get<1>(std::move(outcome));
    case 2:
      co_return std::get<2>(std::move(outcome));
    default:
      co_return std::nullopt;
  }
}

// The number of messages waiting in a queue and of its consumers, from a connection of its own.
asio::awaitable<Result<DeclaredQueue>> inspect(const std::string& queue) {
  auto connection = co_await Connection::connect(broker().url());
  if (!connection) {
    co_return std::unexpected(std::move(connection.error()));
  }
  auto opened = co_await connection->open_channel();
  if (!opened) {
    co_return std::unexpected(std::move(opened.error()));
  }
  auto declared = co_await connection->declare_queue({.name = queue, .passive = true});
  co_return declared;
}

// ---- Consuming

asio::awaitable<void> deliver_in_order_and_acknowledge() {
  const Topology names = topology({"rule.created", "rule.deleted"});
  auto consumer = co_await start_consumer(names);
  CO_ASSERT_OK(consumer);
  // Ours (30 s) is shorter than the broker's proposal (RabbitMQ's default, 60 s).
  EXPECT_EQ(consumer->heartbeat(), 30s);

  auto published = co_await publish(names.exchange, {{"rule.created", "one"},
                                                     {"rule.deleted", "two"},
                                                     {"rule.unbound", "nobody's"},
                                                     {"rule.created", "three"}});
  CO_ASSERT_OK(published);
  std::vector<Delivery> first = co_await take(*consumer, 3);
  CO_ASSERT(first.size() == 3);
  EXPECT_EQ(first[0], (Delivery{.body = "one",
                                .routing_key = "rule.created",
                                .exchange = names.exchange,
                                .delivery_tag = 1,
                                .redelivered = false,
                                .body_size = 3,
                                .body_dropped = false}));
  EXPECT_EQ(first[1].body, "two");
  EXPECT_EQ(first[1].routing_key, "rule.deleted");
  EXPECT_EQ(first[2].body, "three");
  // Only the first two are acknowledged before the connection goes. Acknowledgements are not
  // confirmed, so only an orderly close makes sure the broker has read them: a connection
  // dropped with unread data in its buffer is reset, and what the broker had not yet taken in
  // is lost (seen under load).
  EXPECT_EQ(outcome_text(co_await consumer->ack(first[0].delivery_tag)), "ok");
  EXPECT_EQ(outcome_text(co_await consumer->ack(first[1].delivery_tag)), "ok");
  EXPECT_EQ(outcome_text(co_await consumer->close()), "ok");
  consumer = fail("dropped");

  auto again = co_await start_consumer(names);
  CO_ASSERT_OK(again);
  std::vector<Delivery> second = co_await take(*again, 1);
  CO_ASSERT(second.size() == 1);
  EXPECT_EQ(second[0].body, "three");
  EXPECT_TRUE(second[0].redelivered);
  EXPECT_EQ(outcome_text(co_await again->ack(second[0].delivery_tag)), "ok");
  EXPECT_EQ(outcome_text(co_await again->close()), "ok");

  auto queue = co_await inspect(names.queue);
  CO_ASSERT_OK(queue);
  EXPECT_EQ(queue->message_count, 0u);
}

TEST(AmqpConnection, DeliversInOrderAndAcknowledgedMessagesAreNotDeliveredAgain) {
  run_on_loop(deliver_in_order_and_acknowledge());
}

asio::awaitable<void> carry_large_and_many(std::string url, ConnectOptions options,
                                           std::size_t large_size, std::size_t count) {
  const Topology names = topology();
  auto consumer = co_await start_consumer(names, url, options);
  CO_ASSERT_OK(consumer);
  // Every byte value, over many frames of the negotiated size.
  std::string large(large_size, '\0');
  std::mt19937 random(7);
  for (char& byte : large) {
    byte = static_cast<char>(random());
  }
  std::vector<Message> messages{{"rule.created", large}};
  for (std::size_t i = 0; i < count; ++i) {
    messages.push_back({"rule.created", std::to_string(i)});
  }
  auto published = co_await publish(names.exchange, std::move(messages), url, options);
  CO_ASSERT_OK(published);
  std::vector<Delivery> deliveries = co_await take(*consumer, count + 1);
  CO_ASSERT(deliveries.size() == count + 1);
  EXPECT_TRUE(deliveries[0].body == large) << "the large body arrived changed";
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(deliveries[i + 1].body, std::to_string(i));
  }
  for (const Delivery& delivery : deliveries) {
    auto acknowledged = co_await consumer->ack(delivery.delivery_tag);
    CO_ASSERT_OK(acknowledged);
  }
}

TEST(AmqpConnection, CarriesALargeBodyAndABurstOfMessagesInOrder) {
  run_on_loop(carry_large_and_many(broker().url(), {}, (std::size_t(1) << 20) + 3, 2000));
}

TEST(AmqpConnection, WorksOverTlsWithATrustedBroker) {
  run_on_loop(
      carry_large_and_many(broker().tls_url(), {.ca_file = broker().ca_file()}, 200000, 300));
}

// ---- Errors

asio::awaitable<void> report_broker_errors() {
  const std::string exchange = unique("typed");
  const std::string missing = unique("missing");
  auto connection = co_await Connection::connect(broker().url());
  CO_ASSERT_OK(connection);
  CO_ASSERT_OK(co_await connection->open_channel());
  CO_ASSERT_OK(co_await connection->declare_exchange({.name = exchange, .type = "topic"}));
  auto redeclared = co_await connection->declare_exchange({.name = exchange, .type = "direct"});
  const std::string inequivalent = fmt::format(
      "The broker closed the channel: 406 PRECONDITION_FAILED - inequivalent arg 'type' for "
      "exchange '{}' in vhost '/': received 'direct' but current is 'topic'",
      exchange);
  EXPECT_EQ(outcome_text(redeclared), inequivalent);
  // The channel is gone, and every later use says why.
  auto bound =
      co_await connection->bind_queue({.queue = "q", .exchange = exchange, .routing_key = "k"});
  EXPECT_EQ(outcome_text(bound), inequivalent);
  EXPECT_EQ(outcome_text(co_await connection->ack(1)), inequivalent);

  auto fresh = co_await Connection::connect(broker().url());
  CO_ASSERT_OK(fresh);
  CO_ASSERT_OK(co_await fresh->open_channel());
  auto consumed = co_await fresh->consume({.queue = missing, .consumer_tag = "tag"});
  EXPECT_EQ(outcome_text(consumed),
            fmt::format("The broker closed the channel: 404 NOT_FOUND - no queue '{}' in vhost '/'",
                        missing));
}

TEST(AmqpConnection, BrokerErrorsCarryTheReplyCodeAndText) {
  run_on_loop(report_broker_errors());
}

// The broker compares the arguments it knows with the queue's, and names both values when they
// differ; a key of its own choosing it does not compare at all.
asio::awaitable<void> compare_queue_arguments() {
  const std::string queue = unique("counted");
  const auto declare = [&](std::vector<std::pair<std::string, std::int64_t>> arguments)
      -> asio::awaitable<std::string> {
    auto connection = co_await Connection::connect(broker().url());
    if (!connection) {
      co_return outcome_text(connection);
    }
    if (auto channel = co_await connection->open_channel(); !channel) {
      co_return outcome_text(channel);
    }
    co_return outcome_text(co_await connection->declare_queue(
        {.name = queue, .auto_delete = true, .integer_arguments = std::move(arguments)}));
  };
  auto holder = co_await Connection::connect(broker().url());
  CO_ASSERT_OK(holder);
  CO_ASSERT_OK(co_await holder->open_channel());
  CO_ASSERT_OK(co_await holder->declare_queue(
      {.name = queue, .auto_delete = true, .integer_arguments = {{"x-max-length", 2}}}));
  CO_ASSERT_OK(co_await holder->consume({.queue = queue, .consumer_tag = "holder"}));

  EXPECT_EQ(co_await declare({{"x-max-length", 2}}), "ok");
  EXPECT_EQ(co_await declare({{"x-max-length", 3}}),
            fmt::format("The broker closed the channel: 406 PRECONDITION_FAILED - inequivalent arg "
                        "'x-max-length' for queue '{}' in vhost '/': received '3' but current is "
                        "'2'",
                        queue));
  EXPECT_EQ(co_await declare({{"x-max-length", 2}, {"x-ondrel-anything", 7}}), "ok");
  // An auto-delete queue goes with its last consumer, and with it the value it was declared with.
  CO_ASSERT_OK(co_await holder->close());
  EXPECT_EQ(co_await declare({{"x-max-length", 3}}), "ok");
}

TEST(AmqpConnection, AQueueDeclarationCarriesIntegerArgumentsTheBrokerCompares) {
  run_on_loop(compare_queue_arguments());
}

asio::awaitable<Result<Connection>> connect(std::string url, ConnectOptions options) {
  auto connection = co_await Connection::connect(std::move(url), std::move(options));
  co_return connection;
}

TEST(AmqpConnection, ConnectingFailsWithTheReason) {
  const auto port = broker().port();
  Relay silent(port);
  silent.freeze();
  struct Case {
    std::string url;
    ConnectOptions options;
    std::string expected;
  };
  const Case cases[] = {
      {"amqp://guest:guest@127.0.0.1:1/%2f",
       {},
       "Could not connect to 127.0.0.1:1: Connection refused"},
      {"http://127.0.0.1/", {}, "Invalid broker URL: could not parse AMQP URL"},
      {fmt::format("amqp://guest:wrong@127.0.0.1:{}/%2f", port),
       {},
       fmt::format("Could not log in to 127.0.0.1:{} <- The broker closed the connection: 403 "
                   "ACCESS_REFUSED - Login was refused using authentication mechanism PLAIN. For "
                   "details see the broker logfile.",
                   port)},
      {broker().url_for_vhost("nowhere"),
       {},
       fmt::format("Could not log in to 127.0.0.1:{} <- The broker closed the connection: 530 "
                   "NOT_ALLOWED - vhost nowhere not found",
                   port)},
      // A broker that accepts the connection and then says nothing.
      {fmt::format("amqp://guest:guest@127.0.0.1:{}/%2f", silent.port()),
       {.timeout = 300ms},
       fmt::format("Could not log in to 127.0.0.1:{}: request timed out", silent.port())},
      // TLS where the broker speaks plain AMQP.
      {fmt::format("amqps://guest:guest@127.0.0.1:{}/%2f", port),
       {.ca_file = broker().ca_file()},
       fmt::format("Could not connect to 127.0.0.1:{}: SSL handshake failed: wrong version number",
                   port)},
      // The broker's certificate comes from a CA the system does not trust.
      {broker().tls_url(),
       {},
       fmt::format("Could not connect to 127.0.0.1:{}: certificate verify failed: self-signed "
                   "certificate in certificate chain",
                   broker().tls_port())},
      {broker().tls_url(),
       {.ca_file = "/nonexistent/ca.pem"},
       "Could not read the trusted certificates from /nonexistent/ca.pem: No such file or "
       "directory"},
  };
  for (const Case& c : cases) {
    auto connection = run_on_loop(connect(c.url, c.options));
    EXPECT_EQ(outcome_text(connection), c.expected) << c.url;
  }
}

// ---- The end of the stream

asio::awaitable<void> end_when_the_queue_is_deleted() {
  const Topology names = topology();
  auto consumer = co_await start_consumer(names);
  CO_ASSERT_OK(consumer);
  broker().ctl("delete_queue " + names.queue);
  EXPECT_EQ(describe(co_await consumer->next()), "end: The broker cancelled the consumer");
  EXPECT_EQ(describe(co_await consumer->next()), "end: The broker cancelled the consumer");
}

TEST(AmqpConnection, DeletingTheQueueEndsTheStream) {
  run_on_loop(end_when_the_queue_is_deleted());
}

asio::awaitable<void> end_when_cancelled_from_another_thread() {
  const Topology names = topology();
  auto consumer = co_await start_consumer(names);
  CO_ASSERT_OK(consumer);
  CO_ASSERT_OK(co_await publish(names.exchange, {{"rule.created", "before"}}));
  std::vector<Delivery> before = co_await take(*consumer, 1);
  CO_ASSERT(before.size() == 1);
  CO_ASSERT_OK(co_await consumer->ack(before[0].delivery_tag));

  // From another thread, as a shutdown signal would; `next` may be waiting already or not.
  std::thread canceller([handle = consumer->cancel_handle()] { handle.cancel(); });
  StreamItem item = co_await consumer->next();
  canceller.join();
  EXPECT_EQ(describe(item), "end (requested): The consumer was cancelled");
  EXPECT_EQ(describe(co_await consumer->next()), "end (requested): The consumer was cancelled");

  // The broker keeps what arrives now for the next consumer.
  CO_ASSERT_OK(co_await publish(names.exchange, {{"rule.created", "after"}}));
  auto queue = co_await inspect(names.queue);
  CO_ASSERT_OK(queue);
  EXPECT_EQ(queue->consumer_count, 0u);
  EXPECT_EQ(queue->message_count, 1u);
}

TEST(AmqpConnection, OurCancelFromAnotherThreadEndsTheStream) {
  run_on_loop(end_when_cancelled_from_another_thread());
}

asio::awaitable<void> cancel_before_consuming() {
  auto connection = co_await Connection::connect(broker().url());
  CO_ASSERT_OK(connection);
  connection->cancel_handle().cancel();
  const Topology names = topology();
  CO_ASSERT_OK(co_await connection->open_channel());
  CO_ASSERT_OK(co_await connection->declare_queue({.name = names.queue}));
  CO_ASSERT_OK(co_await connection->consume({.queue = names.queue, .consumer_tag = "tag"}));
  EXPECT_EQ(describe(co_await connection->next()), "end (requested): The consumer was cancelled");
}

TEST(AmqpConnection, ACancelBeforeConsumingEndsTheStreamAsSoonAsItBegins) {
  run_on_loop(cancel_before_consuming());
}

asio::awaitable<void> end_when_the_broker_closes_the_channel() {
  const Topology names = topology();
  auto consumer = co_await start_consumer(names);
  CO_ASSERT_OK(consumer);
  // Acknowledging a delivery the broker never made is an error it closes the channel for.
  CO_ASSERT_OK(co_await consumer->ack(99));
  const std::string closed =
      "The broker closed the channel: 406 PRECONDITION_FAILED - unknown delivery tag 99";
  EXPECT_EQ(describe(co_await consumer->next()), "end: " + closed);
  EXPECT_EQ(outcome_text(co_await consumer->ack(1)), closed);
}

TEST(AmqpConnection, TheBrokerClosingTheChannelEndsTheStream) {
  run_on_loop(end_when_the_broker_closes_the_channel());
}

asio::awaitable<void> end_when_the_broker_closes_the_connection(std::string vhost) {
  auto consumer = co_await start_consumer(topology(), broker().url_for_vhost(vhost));
  CO_ASSERT_OK(consumer);
  broker().ctl(fmt::format("close_all_connections -p '{}' 'closed by the test'", vhost));
  EXPECT_EQ(describe(co_await consumer->next()),
            "end: The broker closed the connection: 320 CONNECTION_FORCED - closed by the test");
  EXPECT_EQ(outcome_text(co_await consumer->ack(1)),
            "The broker closed the connection: 320 CONNECTION_FORCED - closed by the test");
}

TEST(AmqpConnection, TheBrokerClosingTheConnectionEndsTheStream) {
  // A vhost of its own, so that closing its connections leaves other tests' alone.
  const std::string vhost = unique("vhost");
  broker().ctl("add_vhost " + vhost);
  broker().ctl(fmt::format("set_permissions -p '{}' guest '.*' '.*' '.*'", vhost));
  run_on_loop(end_when_the_broker_closes_the_connection(vhost));
  broker().ctl("delete_vhost " + vhost);
}

asio::awaitable<void> keep_heartbeats_then_notice_silence(Relay& relay) {
  const Topology names = topology();
  auto consumer = co_await start_consumer(
      names, fmt::format("amqp://guest:guest@127.0.0.1:{}/%2f", relay.port()), {.heartbeat = 1s});
  CO_ASSERT_OK(consumer);
  EXPECT_EQ(consumer->heartbeat(), 1s);

  // Idle for several heartbeat intervals, then the wait for a delivery is given up, which
  // leaves the stream as it was.
  auto idle = co_await next_within(*consumer, 3s);
  EXPECT_EQ(idle ? describe(*idle) : "nothing", "nothing");
  CO_ASSERT_OK(co_await publish(names.exchange, {{"rule.created", "still here"}}));
  std::vector<Delivery> delivered = co_await take(*consumer, 1);
  CO_ASSERT(delivered.size() == 1);
  EXPECT_EQ(delivered[0].body, "still here");

  // Nothing arrives from a hung broker, so only the heartbeat timer leads to a read in which
  // the library notices; the limit turns a missing timer into a failure instead of a hang.
  relay.freeze();
  auto noticed = co_await next_within(*consumer, 60s);
  const std::string missed =
      "Missed heartbeats: nothing from the broker for 2 s (two heartbeat intervals)";
  EXPECT_EQ(noticed ? describe(*noticed) : "nothing", "error: " + missed);
  EXPECT_EQ(describe(co_await consumer->next()), "end: " + missed);
}

TEST(AmqpConnection, HeartbeatsKeepAnIdleConnectionAndNoticeASilentBroker) {
  Relay relay(broker().port());
  run_on_loop(keep_heartbeats_then_notice_silence(relay));
}

// ---- Deadlines and bounded ends

using Clock = std::chrono::steady_clock;

std::string relay_url(const Relay& relay) {
  return fmt::format("amqp://guest:guest@127.0.0.1:{}/%2f", relay.port());
}

asio::awaitable<void> fail_a_call_without_answer(Relay& relay) {
  const Topology names = topology();
  auto consumer = co_await start_consumer(names, relay_url(relay), {.call_timeout = 300ms});
  CO_ASSERT_OK(consumer);
  relay.freeze();
  const auto started = Clock::now();
  auto declared = co_await consumer->declare_queue({.name = unique("late")});
  const auto waited = Clock::now() - started;
  const std::string reason = "No answer from the broker to queue.declare within 300 ms";
  EXPECT_EQ(outcome_text(declared), reason);
  EXPECT_GE(waited, 300ms);
  // Far below the 30 s default, with room for a busy machine.
  EXPECT_LT(waited, 15s);
  // The connection was dropped: the stream says why, then ends, and every later call fails at
  // once.
  EXPECT_EQ(describe(co_await consumer->next()), "error: " + reason);
  EXPECT_EQ(describe(co_await consumer->next()), "end: " + reason);
  const auto later = Clock::now();
  EXPECT_EQ(outcome_text(co_await consumer->bind_queue(
                {.queue = names.queue, .exchange = names.exchange, .routing_key = "k"})),
            reason);
  EXPECT_EQ(outcome_text(co_await consumer->ack(1)), reason);
  EXPECT_EQ(outcome_text(co_await consumer->close()), reason);
  EXPECT_LT(Clock::now() - later, 5s);  // at once, not after another deadline
}

TEST(AmqpConnection, ACallWithoutAnswerFailsAfterTheCallTimeoutAndDropsTheConnection) {
  Relay relay(broker().port());
  run_on_loop(fail_a_call_without_answer(relay));
}

asio::awaitable<void> close_within_the_wait(Relay& relay) {
  auto consumer = co_await start_consumer(topology(), relay_url(relay));
  CO_ASSERT_OK(consumer);
  relay.freeze();
  const auto started = Clock::now();
  auto closed = co_await consumer->close(200ms);
  const auto waited = Clock::now() - started;
  EXPECT_EQ(outcome_text(closed), "No answer from the broker to connection.close within 200 ms");
  EXPECT_GE(waited, 200ms);
  // Far below the 30 s default, with room for a busy machine.
  EXPECT_LT(waited, 15s);
  EXPECT_EQ(describe(co_await consumer->next()),
            "end (requested): No answer from the broker to connection.close within 200 ms");
  EXPECT_EQ(outcome_text(co_await consumer->open_channel()),
            "No answer from the broker to connection.close within 200 ms");
}

TEST(AmqpConnection, CloseWaitsForTheBrokerNoLongerThanAsked) {
  Relay relay(broker().port());
  run_on_loop(close_within_the_wait(relay));
}

asio::awaitable<void> close_in_order() {
  auto consumer = co_await start_consumer(topology());
  CO_ASSERT_OK(consumer);
  EXPECT_EQ(outcome_text(co_await consumer->close()), "ok");
  EXPECT_EQ(describe(co_await consumer->next()), "end (requested): The connection was closed");
  EXPECT_EQ(outcome_text(co_await consumer->ack(1)), "The connection was closed");
}

TEST(AmqpConnection, AnOrderlyCloseEndsTheStreamAsRequested) {
  run_on_loop(close_in_order());
}

asio::awaitable<void> end_an_unconfirmed_cancel(Relay& relay) {
  auto consumer = co_await start_consumer(topology(), relay_url(relay), {.cancel_timeout = 300ms});
  CO_ASSERT_OK(consumer);
  relay.freeze();
  const auto started = Clock::now();
  std::thread canceller([handle = consumer->cancel_handle()] { handle.cancel(); });
  auto first = co_await next_within(*consumer, 10s);
  canceller.join();
  const std::string reason = "No answer from the broker to basic.cancel within 300 ms";
  EXPECT_EQ(first ? describe(*first) : "nothing", "error: " + reason);
  EXPECT_EQ(describe(co_await consumer->next()), "end (requested): " + reason);
  EXPECT_LT(Clock::now() - started, 15s);
}

TEST(AmqpConnection, ACancelTheBrokerDoesNotConfirmEndsTheStreamWithinTheCancelTimeout) {
  Relay relay(broker().port());
  run_on_loop(end_an_unconfirmed_cancel(relay));
}

asio::awaitable<void> report_a_reset(Relay& relay) {
  auto consumer = co_await start_consumer(topology(), relay_url(relay));
  CO_ASSERT_OK(consumer);
  relay.reset();
  auto noticed = co_await next_within(*consumer, 10s);
  EXPECT_EQ(noticed ? describe(*noticed) : "nothing",
            "error: a socket error occurred: Connection reset by peer");
  EXPECT_EQ(describe(co_await consumer->next()),
            "end: a socket error occurred: Connection reset by peer");
}

TEST(AmqpConnection, AResetConnectionIsReportedWithItsCause) {
  Relay relay(broker().port());
  run_on_loop(report_a_reset(relay));
}

// ---- Bounded bodies

asio::awaitable<void> drop_a_body_over_the_limit() {
  const Topology names = topology();
  auto consumer = co_await Connection::connect(broker().url());
  CO_ASSERT_OK(consumer);
  CO_ASSERT_OK(co_await consumer->open_channel());
  CO_ASSERT_OK(co_await consumer->declare_exchange({.name = names.exchange, .type = "topic"}));
  CO_ASSERT_OK(co_await consumer->declare_queue({.name = names.queue, .auto_delete = true}));
  CO_ASSERT_OK(co_await consumer->bind_queue(
      {.queue = names.queue, .exchange = names.exchange, .routing_key = "rule.created"}));
  const std::size_t limit = std::size_t(1) << 20;
  CO_ASSERT_OK(co_await consumer->consume(
      {.queue = names.queue, .consumer_tag = "limited", .max_body_bytes = limit}));
  const std::string huge(2 * limit, 'x');
  const std::string at_limit(limit, 'y');
  CO_ASSERT_OK(co_await publish(
      names.exchange,
      {{"rule.created", huge}, {"rule.created", "small"}, {"rule.created", at_limit}}));
  std::vector<Delivery> deliveries = co_await take(*consumer, 3);
  CO_ASSERT(deliveries.size() == 3);
  EXPECT_TRUE(deliveries[0].body_dropped);
  EXPECT_EQ(deliveries[0].body_size, 2 * limit);
  EXPECT_TRUE(deliveries[0].body.empty());
  EXPECT_EQ(deliveries[0].body.capacity(), std::string().capacity());
  EXPECT_EQ(deliveries[1].body, "small");
  EXPECT_FALSE(deliveries[1].body_dropped);
  EXPECT_EQ(deliveries[1].body_size, 5u);
  EXPECT_FALSE(deliveries[2].body_dropped);
  EXPECT_TRUE(deliveries[2].body == at_limit);
  for (const Delivery& delivery : deliveries) {
    CO_ASSERT_OK(co_await consumer->ack(delivery.delivery_tag));
  }
  CO_ASSERT_OK(co_await consumer->close());
}

TEST(AmqpConnection, ABodyOverTheLimitIsDeliveredWithoutIt) {
  run_on_loop(drop_a_body_over_the_limit());
}

// ---- TLS and certificates

// A folder of its own, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ondrel-amqp-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void run_command(const std::string& command) {
  EXPECT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// A client certificate "ondrel test client" signed by the test node's CA.
void make_client_certificate(const TempDir& dir) {
  const std::string tls = broker().dir + "/tls";
  run_command(
      fmt::format("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                  "-subj '/CN=ondrel test client' -keyout '{}' -out '{}'",
                  dir.file("client.key"), dir.file("client.csr")));
  run_command(
      fmt::format("openssl x509 -req -in '{}' -CA '{}/ca.pem' -CAkey '{}/ca.key' -CAserial '{}' "
                  "-CAcreateserial -days 1 -out '{}'",
                  dir.file("client.csr"), tls, tls, dir.file("ca.srl"), dir.file("client.pem")));
}

// A certificate authority that signed nothing the test node has.
std::string make_other_ca(const TempDir& dir) {
  run_command(fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj '/CN=some other CA' -keyout '{}' -out '{}'",
      dir.file("other-ca.key"), dir.file("other-ca.pem")));
  return dir.file("other-ca.pem");
}

TEST(AmqpConnection, TlsFailuresNameTheirCause) {
  TempDir dir;
  const std::string other_ca = make_other_ca(dir);
  const std::string ca = broker().ca_file();
  const std::string server_cert = broker().dir + "/tls/server.pem";
  const std::string ca_key = broker().dir + "/tls/ca.key";
  const std::string tls_port = std::to_string(broker().tls_port());
  struct Case {
    std::string url;
    ConnectOptions options;
    std::string expected;
  };
  const Case cases[] = {
      {"amqps://guest:guest@127.0.0.1:1/%2f",
       {.ca_file = ca},
       "Could not connect to 127.0.0.1:1: Connection refused"},
      {broker().tls_url(),
       {.ca_file = other_ca},
       fmt::format("Could not connect to 127.0.0.1:{}: certificate verify failed: self-signed "
                   "certificate in certificate chain",
                   tls_port)},
      {broker().tls_url(),
       {.ca_file = dir.file("none.pem")},
       fmt::format("Could not read the trusted certificates from {}: No such file or directory",
                   dir.file("none.pem"))},
      {broker().tls_url(),
       {.ca_file = ca, .cert_file = dir.file("none.pem"), .key_file = dir.file("none.key")},
       fmt::format("Could not read the client certificate {}: No such file or directory",
                   dir.file("none.pem"))},
      {broker().tls_url(),
       {.ca_file = ca, .cert_file = ca, .key_file = dir.file("none.key")},
       fmt::format("Could not read the client key {}: No such file or directory",
                   dir.file("none.key"))},
      {broker().tls_url(),
       {.ca_file = ca, .cert_file = ca},
       "A client certificate needs both a certificate and a key file; only the certificate file "
       "is set"},
      // A certificate with the key of another: OpenSSL's reason.
      {broker().tls_url(),
       {.ca_file = ca, .cert_file = server_cert, .key_file = ca_key},
       fmt::format("Could not load the client certificate {} with the key {}: a SSL error "
                   "occurred: key values mismatch",
                   server_cert, ca_key)},
      // Not a certificate at all.
      {broker().tls_url(),
       {.ca_file = ca, .cert_file = ca_key, .key_file = ca_key},
       fmt::format("Could not load the client certificate {} with the key {}: a SSL error "
                   "occurred: no start line",
                   ca_key, ca_key)},
  };
  for (const Case& c : cases) {
    auto connection = run_on_loop(connect(c.url, c.options));
    EXPECT_EQ(outcome_text(connection), c.expected) << c.url << " " << c.options.ca_file;
  }
}

// A TLS server on loopback that wants a client certificate from the test node's CA. It takes
// one client at a time on a thread of its own, notes the subject of each client's certificate
// (or "refused" when the handshake failed), reads the AMQP protocol header and hangs up after
// the client has.
class CertificateCheckingServer {
 public:
  CertificateCheckingServer() : context_(SSL_CTX_new(TLS_server_method())) {
    const std::string tls = broker().dir + "/tls";
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(context_, (tls + "/server.pem").c_str()), 1);
    EXPECT_EQ(
        SSL_CTX_use_PrivateKey_file(context_, (tls + "/server.key").c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_load_verify_locations(context_, (tls + "/ca.pem").c_str(), nullptr), 1);
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CertificateCheckingServer() {
    // Wakes the accept, which then fails.
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(context_);
  }
  CertificateCheckingServer(const CertificateCheckingServer&) = delete;
  CertificateCheckingServer& operator=(const CertificateCheckingServer&) = delete;

  std::string url() const { return fmt::format("amqps://guest:guest@127.0.0.1:{}/%2f", port_); }
  std::uint16_t port() const { return port_; }
  // What it saw of the clients so far, once it has seen `count` (or after 10 s): a client may
  // learn of the end of its handshake before the server has noted it.
  std::vector<std::string> clients(std::size_t count) const {
    std::unique_lock lock(mutex_);
    seen_.wait_for(lock, 10s, [&] { return clients_.size() >= count; });
    return clients_;
  }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        return;
      }
      SSL* ssl = SSL_new(context_);
      SSL_set_fd(ssl, client);
      std::string seen = "refused";
      if (SSL_accept(ssl) == 1) {
        seen = "no certificate";
        if (X509* peer = SSL_get1_peer_certificate(ssl)) {
          std::array<char, 256> name{};
          X509_NAME_oneline(X509_get_subject_name(peer), name.data(), name.size());
          seen = name.data();
          X509_free(peer);
        }
        std::array<char, 8> header{};
        SSL_read(ssl, header.data(), static_cast<int>(header.size()));
        SSL_shutdown(ssl);
      }
      ERR_clear_error();
      {
        std::lock_guard lock(mutex_);
        clients_.push_back(seen);
      }
      seen_.notify_all();
      SSL_free(ssl);
      // Hangs up only once the client has: closing with its data unread would reset the
      // connection, and the reset could overtake the alert the client is to read.
      ::shutdown(client, SHUT_WR);
      timeval limit{.tv_sec = 5, .tv_usec = 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::array<char, 4096> rest{};
      while (::recv(client, rest.data(), rest.size(), 0) > 0) {
      }
      ::close(client);
    }
  }

  SSL_CTX* context_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable seen_;
  std::vector<std::string> clients_;
  std::thread thread_;
};

TEST(AmqpConnection, AmqpsPresentsTheClientCertificate) {
  TempDir dir;
  make_client_certificate(dir);
  CertificateCheckingServer server;
  const ConnectOptions with_certificate{.timeout = 5s,
                                        .ca_file = broker().ca_file(),
                                        .cert_file = dir.file("client.pem"),
                                        .key_file = dir.file("client.key")};
  // The server hangs up after the handshake, so the login fails; what matters is what it saw.
  auto presented = run_on_loop(connect(server.url(), with_certificate));
  EXPECT_EQ(outcome_text(presented),
            fmt::format("Could not log in to 127.0.0.1:{} <- connection closed unexpectedly",
                        server.port()));
  // Without one, the server refuses the handshake; with TLS 1.3 the client learns it on its
  // first read, from the server's alert.
  auto refused = run_on_loop(connect(server.url(), {.timeout = 5s, .ca_file = broker().ca_file()}));
  EXPECT_EQ(outcome_text(refused),
            fmt::format("Could not log in to 127.0.0.1:{} <- a SSL error occurred: tlsv13 alert "
                        "certificate required",
                        server.port()));
  EXPECT_THAT(server.clients(2), ::testing::ElementsAre("/CN=ondrel test client", "refused"));
}

// ---- A frozen and a stopped broker

// A RabbitMQ node of this test's own: freezing or stopping the shared one would disturb the
// tests running beside this one. Always resumed and stopped at the end.
class PrivateBroker {
 public:
  PrivateBroker() {
    run_command(fmt::format("'{}/scripts/broker' start '{}'", ONDREL_SOURCE_DIR, dir_.path()));
    url_ = read_first_line(dir_.file("url"));
    beam_ = std::stoi(read_first_line(dir_.file("beam.pid")));
  }
  ~PrivateBroker() {
    resume();
    stop();
  }
  PrivateBroker(const PrivateBroker&) = delete;
  PrivateBroker& operator=(const PrivateBroker&) = delete;

  const std::string& url() const { return url_; }
  // The node's Erlang VM stops running: its sockets stay open, nothing comes from them.
  void freeze() {
    if (!frozen_ && ::kill(beam_, SIGSTOP) == 0) {
      frozen_ = true;
    }
  }
  void resume() {
    if (frozen_ && ::kill(beam_, SIGCONT) == 0) {
      frozen_ = false;
    }
  }
  // Stops the node in order (it closes its connections with 320 CONNECTION_FORCED).
  void stop() {
    if (!stopped_) {
      stopped_ = true;
      run_command(fmt::format("'{}/scripts/broker' stop '{}'", ONDREL_SOURCE_DIR, dir_.path()));
    }
  }

 private:
  TempDir dir_;
  std::string url_;
  pid_t beam_ = -1;
  bool frozen_ = false;
  bool stopped_ = false;
};

asio::awaitable<void> notice_a_frozen_broker_then_a_shutdown(PrivateBroker& node) {
  auto frozen = co_await start_consumer(topology(), node.url(), {.heartbeat = 1s});
  CO_ASSERT_OK(frozen);
  EXPECT_EQ(frozen->heartbeat(), 1s);
  node.freeze();
  const auto started = Clock::now();
  auto noticed = co_await next_within(*frozen, 30s);
  const auto waited = Clock::now() - started;
  const std::string missed =
      "Missed heartbeats: nothing from the broker for 2 s (two heartbeat intervals)";
  EXPECT_EQ(noticed ? describe(*noticed) : "nothing", "error: " + missed);
  EXPECT_EQ(describe(co_await frozen->next()), "end: " + missed);
  // Two intervals, and up to half an interval more until the next tick reads; the bound leaves
  // room for a busy machine and still tells this from the 60 s a default heartbeat would take.
  EXPECT_LT(waited, 20s);
  node.resume();

  auto stopped = co_await start_consumer(topology(), node.url());
  CO_ASSERT_OK(stopped);
  std::thread stopper([&node] { node.stop(); });
  auto ended = co_await next_within(*stopped, 60s);
  stopper.join();
  EXPECT_EQ(ended ? describe(*ended) : "nothing",
            "end: The broker closed the connection: 320 CONNECTION_FORCED - broker forced "
            "connection closure with reason 'shutdown'");
}

TEST(AmqpConnection, AFrozenBrokerIsNoticedByMissedHeartbeatsAndAShutdownSaysSo) {
  PrivateBroker node;
  run_on_loop(notice_a_frozen_broker_then_a_shutdown(node));
}

}  // namespace
}  // namespace ondrel::amqp
