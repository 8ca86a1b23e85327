/*
 * Decides each step of the login without doing any I/O: it takes the broker's frames and returns
 * the actions to carry out, in order. `start` must come first; then connection.start,
 * connection.tune and connection.open-ok are each accepted in their own stage only. Every other
 * outcome passes through `fail`, which ends the machine. Once it has finished, later frames and
 * failures give no actions, so the login is completed once.
 */
#include "platform/amqp/handshake.hpp"

#include <amqp.h>

#include <algorithm>
#include <ranges>

namespace ondrel::amqp::detail {

namespace {

// Compares whole words of the space-separated list: "AMQPLAIN PLAIN" matches by its second word,
// while "AMQPLAIN" alone does not, as a plain substring search would have it.
bool offers_plain(std::string_view mechanisms) {
  return std::ranges::any_of(std::views::split(mechanisms, ' '), [](auto mechanism) {
    return std::string_view(mechanism.begin(), mechanism.end()) == "PLAIN";
  });
}

// The lower of two limits, where zero stands for no limit.
template <typename T>
T lower_limit(T ours, T theirs) {
  if (ours == 0) {
    return theirs;
  }
  // A zero from the broker leaves our limit in force: 2047 against 0 gives 2047, and 131072
  // against 4096 gives 4096.
  return theirs != 0 && theirs < ours ? theirs : ours;
}

}  // namespace

std::uint16_t proposed_heartbeat(std::chrono::seconds wanted) {
  // Clamped before the cast, because 65536 would otherwise wrap to 0 and turn heartbeats off; 0
  // becomes 1 and 70000 becomes 65535.
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(wanted.count(), 1, 65535));
}

std::uint16_t negotiate_heartbeat(std::uint16_t ours, std::uint16_t theirs) {
  const std::uint16_t wanted = std::max<std::uint16_t>(ours, 1);
  // Ours 30 gives 30 against 0, 10 against 10 and 30 against 60.
  return theirs == 0 ? wanted : std::min(wanted, theirs);
}

Actions Handshake::start() {
  if (stage_ != Stage::NotStarted) {
    return {};
  }
  stage_ = Stage::AwaitingStart;
  return {SendProtocolHeader{}};
}

Actions Handshake::received(const in::Frame& frame) {
  if (finished()) {
    return {};
  }
  // In AMQP a broker answers with its own protocol header when it does not accept the version we
  // asked for.
  if (std::holds_alternative<in::ProtocolHeader>(frame)) {
    return fail(library_error(AMQP_STATUS_INCOMPATIBLE_AMQP_VERSION));
  }
  const auto* method_frame = std::get_if<in::MethodFrame>(&frame);
  if (method_frame == nullptr || method_frame->channel != CONNECTION_CHANNEL) {
    return fail(library_error(AMQP_STATUS_UNEXPECTED_STATE));
  }
  const in::Method& method = method_frame->method;
  // A refused login (bad credentials, unknown vhost) arrives as connection.close.
  if (const auto* close = std::get_if<in::ConnectionClose>(&method)) {
    // The close-ok has to stand ahead of the Disconnect that `fail` adds, since nothing can be
    // sent after it.
    Actions actions{Send{CONNECTION_CHANNEL, out::ConnectionCloseOk{}}};
    for (Action& action : fail(broker_closed("connection", close->reply_code, close->reply_text))) {
      actions.push_back(std::move(action));
    }
    return actions;
  }
  switch (stage_) {
    case Stage::AwaitingStart:
      if (const auto* start = std::get_if<in::ConnectionStart>(&method)) {
        return on_start(*start);
      }
      break;
    case Stage::AwaitingTune:
      if (const auto* tune = std::get_if<in::ConnectionTune>(&method)) {
        return on_tune(*tune);
      }
      break;
    case Stage::AwaitingOpenOk:
      if (std::holds_alternative<in::ConnectionOpenOk>(method)) {
        stage_ = Stage::LoggedIn;
        return {Complete{Reply{}}};
      }
      break;
    default:
      break;
  }
  return fail(library_error(AMQP_STATUS_WRONG_METHOD));
}

Actions Handshake::on_start(const in::ConnectionStart& start) {
  if (start.version_major != 0 || start.version_minor != 9) {
    return fail(library_error(AMQP_STATUS_INCOMPATIBLE_AMQP_VERSION));
  }
  if (!offers_plain(start.mechanisms)) {
    return fail(library_error(AMQP_STATUS_BROKER_UNSUPPORTED_SASL_METHOD));
  }
  std::string response;
  // The SASL PLAIN response is an empty authorization identity, a zero byte, the user, a zero byte
  // and the password; the 2 counts the zero bytes. User "bob" with password "pw" takes 7 bytes.
  response.reserve(settings_.user.size() + settings_.password.size() + 2);
  response += '\0';
  response += settings_.user;
  response += '\0';
  response += settings_.password;
  stage_ = Stage::AwaitingTune;
  // consumer_cancel_notify makes the broker cancel our consumer when its queue is deleted;
  // without it the consumer would wait on a queue that no longer exists.
  return {Send{CONNECTION_CHANNEL, out::StartOk{.mechanism = "PLAIN",
                                                .response = std::move(response),
                                                .capabilities = {"authentication_failure_close",
                                                                 "exchange_exchange_bindings",
                                                                 "consumer_cancel_notify"}}}};
}

Actions Handshake::on_tune(const in::ConnectionTune& tune) {
  agreed_.channel_max = lower_limit(PROPOSED_CHANNEL_MAX, tune.channel_max);
  agreed_.frame_max = lower_limit(PROPOSED_FRAME_MAX, tune.frame_max);
  agreed_.heartbeat = negotiate_heartbeat(settings_.heartbeat, tune.heartbeat);
  stage_ = Stage::AwaitingOpenOk;
  // The agreed limits come first, before the messages that follow under them. Tune-ok has no
  // answer, so connection.open goes out right behind it.
  return {agreed_,
          Send{CONNECTION_CHANNEL, out::TuneOk{.channel_max = agreed_.channel_max,
                                               .frame_max = agreed_.frame_max,
                                               .heartbeat = agreed_.heartbeat}},
          Send{CONNECTION_CHANNEL, out::ConnectionOpen{.vhost = settings_.vhost}}};
}

Actions Handshake::failed(Error error) {
  if (finished()) {
    return {};
  }
  return fail(std::move(error));
}

Actions Handshake::fail(Error error) {
  stage_ = Stage::Failed;
  // Complete comes before Disconnect, so the waiting login gets this reason and not the effect of
  // the closed socket.
  return {Complete{std::unexpected(std::move(error))}, Disconnect{}};
}

}  // namespace ondrel::amqp::detail
