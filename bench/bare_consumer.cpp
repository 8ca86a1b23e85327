// The anchor for the lifecycle message rate: the least a consumer can do with each message,
// through rabbitmq-c's blocking API. It consumes from a queue that was filled beforehand,
// without basic.qos, acknowledging each delivery on its own, as the sensor does, and prints
// one JSON line: how many messages it took and the time from the first delivery to the last
// acknowledgement.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <fmt/format.h>
#include <sys/time.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Filled from the command line in main, where `queue` and `count` are required and the rest keep
// these defaults.
struct Settings {
  std::string host = "127.0.0.1";
  int port = 5672;
  std::string user = "guest";
  std::string password = "guest";
  std::string queue;
  long count = 0;
  // Bounds the wait for each single delivery, not the whole run.
  int idle_ms = 10000;
};

// Fetches the outcome of the last synchronous call, which rabbitmq-c keeps in the connection, so
// it has to follow that call directly. `what` only labels the message.
bool reply_ok(amqp_connection_state_t connection, const char* what) {
  const amqp_rpc_reply_t reply = amqp_get_rpc_reply(connection);
  if (reply.reply_type == AMQP_RESPONSE_NORMAL) {
    return true;
  }
  fmt::print(stderr, "bare_consumer: {} failed (reply type {})\n", what,
             static_cast<int>(reply.reply_type));
  return false;
}

// Connects, logs in, opens channel 1 and starts consuming, in the order AMQP requires. Prints the
// reason and returns null when a step fails.
amqp_connection_state_t open_channel(const Settings& settings) {
  amqp_connection_state_t connection = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(connection);
  if (socket == nullptr || amqp_socket_open(socket, settings.host.c_str(), settings.port) != 0) {
    fmt::print(stderr, "bare_consumer: cannot connect to {}:{}\n", settings.host, settings.port);
    return nullptr;
  }
  // The last 0 before the SASL method turns heartbeats off, so the consuming loop has none to
  // serve.
  const amqp_rpc_reply_t login =
      amqp_login(connection, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN,
                 settings.user.c_str(), settings.password.c_str());
  if (login.reply_type != AMQP_RESPONSE_NORMAL) {
    fmt::print(stderr, "bare_consumer: login failed\n");
    return nullptr;
  }
  amqp_channel_open(connection, 1);
  if (!reply_ok(connection, "channel.open")) {
    return nullptr;
  }
  // The empty consumer tag lets the broker choose one. With no_ack at 0 the broker holds each
  // message until the loop in run acknowledges it.
  amqp_basic_consume(connection, 1, amqp_cstring_bytes(settings.queue.c_str()), amqp_empty_bytes,
                     /*no_local=*/0, /*no_ack=*/0, /*exclusive=*/0, amqp_empty_table);
  if (!reply_ok(connection, "basic.consume")) {
    return nullptr;
  }
  return connection;
}

int run(const Settings& settings) {
  amqp_connection_state_t connection = open_channel(settings);
  if (connection == nullptr) {
    return 1;
  }
  long received = 0;
  Clock::time_point first;
  Clock::time_point last;
  while (received < settings.count) {
    // Gives back the memory of frames already handled; without it the connection's buffers would
    // grow over a long run.
    amqp_maybe_release_buffers(connection);
    amqp_envelope_t envelope;
    // Splits milliseconds into whole seconds and microseconds: 1500 becomes 1 s and 500,000 us.
    timeval idle{.tv_sec = settings.idle_ms / 1000, .tv_usec = (settings.idle_ms % 1000) * 1000};
    const amqp_rpc_reply_t reply = amqp_consume_message(connection, &envelope, &idle, 0);
    // A timeout lands here too, so a queue holding fewer messages than `count` ends the run after
    // one idle wait.
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
      fmt::print(stderr, "bare_consumer: no delivery after {} messages\n", received);
      break;
    }
    // The clock starts once the first message is in hand, which leaves connecting and logging in
    // out of the time.
    if (received == 0) {
      first = Clock::now();
    }
    // The result is kept so that the envelope is released before either path goes on.
    const int acked = amqp_basic_ack(connection, 1, envelope.delivery_tag, /*multiple=*/0);
    amqp_destroy_envelope(&envelope);
    if (acked != AMQP_STATUS_OK) {
      fmt::print(stderr, "bare_consumer: basic.ack failed\n");
      break;
    }
    ++received;
    last = Clock::now();
  }
  // One message gives no useful span, so it reports 0, as an empty run does.
  const double seconds = received > 1 ? std::chrono::duration<double>(last - first).count() : 0;
  fmt::print("{{\"received\":{},\"seconds\":{:.6f}}}\n", received, seconds);
  amqp_connection_close(connection, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(connection);
  // A short run still prints its JSON line, but exits with 1.
  return received == settings.count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Consumes COUNT messages from a queue, acknowledging each, and times it");
  Settings settings;
  app.add_option("--host", settings.host, "Broker address")->capture_default_str();
  app.add_option("--port", settings.port, "Broker port")->capture_default_str();
  app.add_option("--user", settings.user, "User name")->capture_default_str();
  app.add_option("--password", settings.password, "Password")->capture_default_str();
  app.add_option("--queue", settings.queue, "Queue to consume from")->required();
  app.add_option("--count", settings.count, "Messages to take")->required();
  app.add_option("--idle-ms", settings.idle_ms, "Longest wait for the next delivery")
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error);
  }
  return run(settings);
}
