#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/amqp/protocol.hpp"

// The login, from our protocol header to connection.open-ok, as a machine that is given the
// broker's frames one at a time and answers with what to send.
namespace ondrel::amqp::detail {

struct LoginSettings {
  std::string user;
  std::string password;
  std::string vhost;
  // The heartbeat interval we propose, in seconds; never below 1.
  std::uint16_t heartbeat = 30;
};

// The interval to propose for the one asked for: whole seconds from 1 to 65535, so that
// heartbeats are never off.
std::uint16_t proposed_heartbeat(std::chrono::seconds wanted);

// The interval both sides keep: ours (at least 1) when the broker proposes 0 (off), otherwise
// the smaller of the two. Never 0, so a silent broker is always noticed.
std::uint16_t negotiate_heartbeat(std::uint16_t ours, std::uint16_t theirs);

// What we propose for the connection's limits, as rabbitmq-c does by default.
inline constexpr std::uint16_t PROPOSED_CHANNEL_MAX = 2047;
inline constexpr std::uint32_t PROPOSED_FRAME_MAX = 131072;

class Handshake {
 public:
  explicit Handshake(LoginSettings settings) : settings_(std::move(settings)) {}

  // Sends the protocol header.
  Actions start();
  // Ends with a Complete: success once connection.open-ok has arrived, otherwise the reason
  // (followed by a Disconnect).
  Actions received(const in::Frame& frame);
  Actions failed(Error error);

  bool finished() const noexcept { return stage_ == Stage::LoggedIn || stage_ == Stage::Failed; }
  // The limits agreed with the broker; valid once logged in.
  const Tune& agreed() const noexcept { return agreed_; }

 private:
  enum class Stage { NotStarted, AwaitingStart, AwaitingTune, AwaitingOpenOk, LoggedIn, Failed };

  Actions on_start(const in::ConnectionStart& start);
  Actions on_tune(const in::ConnectionTune& tune);
  Actions fail(Error error);

  LoginSettings settings_;
  Stage stage_ = Stage::NotStarted;
  Tune agreed_;
};

}  // namespace ondrel::amqp::detail
