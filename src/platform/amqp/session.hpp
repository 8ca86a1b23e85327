#pragma once

#include <amqp.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>

#include "platform/amqp/connection.hpp"
#include "platform/amqp/handshake.hpp"
#include "platform/amqp/machine.hpp"
#include "platform/amqp/protocol.hpp"

// The driver: one rabbitmq-c connection on one executor. It reads what the library has, or can
// get without waiting, hands each frame to the protocol machine and carries out its actions;
// when nothing is left it waits with asio until the socket is readable. Everything here runs on
// the session's executor.
namespace ondrel::amqp::detail {

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Takes over `state`, whose socket is connected; watches a duplicate of that socket, so
  // that the library may close its own whenever it decides to. Calls wait for their answers
  // as long as `options` say (call_timeout, cancel_timeout).
  static Result<std::shared_ptr<Session>> adopt(asio::any_io_executor executor,
                                                amqp_connection_state_t state,
                                                const ConnectOptions& options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  asio::awaitable<Result<void>> log_in(LoginSettings settings);
  // A method the broker answers, and that answer, within the call time-out; past it the
  // connection is dropped.
  asio::awaitable<Result<Reply>> call(out::Method request);
  // connection.close and, within `wait`, its close-ok; the socket goes either way.
  asio::awaitable<Result<void>> close(std::chrono::milliseconds wait);
  // A method nothing answers.
  Result<void> send(out::Method message);
  asio::awaitable<StreamItem> next();
  void cancel();

  const asio::any_io_executor& executor() const noexcept { return executor_; }
  std::chrono::seconds heartbeat() const noexcept { return std::chrono::seconds(heartbeat_); }
  std::chrono::milliseconds call_timeout() const noexcept { return call_timeout_; }
  bool lost() const noexcept { return !machine_.connection_open(); }

 private:
  Session(asio::any_io_executor executor, amqp_connection_state_t state, int watched,
          const ConnectOptions& options);

  asio::awaitable<Result<Reply>> call_within(out::Method request, std::chrono::milliseconds limit);
  template <typename Machine, typename Done>
  asio::awaitable<Result<void>> pump(Machine& machine, Done done);
  // Reads one frame, if one is there without waiting, and hands it to the machine; gives the
  // library's status, AMQP_STATUS_TIMEOUT when there was nothing.
  template <typename Machine>
  int read_one(Machine& machine);
  template <typename Machine>
  void apply(Machine& machine, Actions actions);
  template <typename Machine>
  void execute(Machine& machine, const Send& send);
  // The library's failure as the machines are told of it; right after the failed call.
  Error failure(int status) const;
  void disconnect();
  // Wakes an operation that waits for the socket, so that it looks at the machine again.
  void wake();
  void start_heartbeats();
  void on_heartbeat_timer();
  void start_cancel_timer();
  // Data from the broker was read, and none of it was a failure.
  void heard();

  asio::any_io_executor executor_;
  amqp_connection_state_t state_;
  asio::posix::stream_descriptor watched_;
  asio::steady_timer heartbeat_timer_;
  // The deadline of the call in flight, and of our cancel's confirmation. A handler acts only
  // while its serial number is the latest, so a handler queued before a timer was cancelled
  // or set again does nothing.
  asio::steady_timer call_timer_;
  asio::steady_timer cancel_timer_;
  std::uint64_t call_serial_ = 0;
  std::uint64_t cancel_serial_ = 0;
  std::chrono::milliseconds call_timeout_;
  std::chrono::milliseconds cancel_timeout_;
  const std::shared_ptr<std::atomic<std::int64_t>> heard_at_;
  ConsumerMachine machine_;
  std::deque<StreamItem> items_;
  std::optional<Result<Reply>> reply_;
  std::uint16_t heartbeat_ = 0;
  // An operation waits for the socket; wake it by cancelling that wait.
  bool waiting_ = false;
  // The socket was found readable and not read since.
  bool readable_ = false;
};

}  // namespace ondrel::amqp::detail
