#pragma once

// The group's lease (lease/): which instance of a group creates the events of a shard. It
// stands on the broker's connection in platform/amqp and tells timers/ through the activity.

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lease/activity.hpp"
#include "metrics/status.hpp"
#include "platform/amqp/connection.hpp"
#include "platform/amqp/endpoints.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/stop_request.hpp"
#include "rules/shard.hpp"

// Instances that share a group elect one holder per shard through the broker: the lease is an
// exclusive, auto-delete queue, which only one connection can declare and which the broker
// deletes when that connection dies. The holder keeps the connection and consumes from the
// queue, so that the connection's loss ends the consumer; the others are refused
// (405 RESOURCE_LOCKED) and try again at every retry interval. Throughout, the keeper ticks
// four times per fence, so that the activity notices a stop of the process; a holder that was
// stopped asks the broker again (a passive declaration of the lease) before it creates again.
namespace ondrel {

// "sensor.{group}.lease.{k}-of-{n}": the count is in the name, so instances started with
// different counts (a group being re-sharded by mistake) never share a lease.
std::string lease_queue_name(const std::string& group, const Shard& shard);

struct LeaseOptions {
  std::string group;
  Shard shard;
  // For the lease's own connection: trust, heartbeat and call bounds, as the listener's.
  amqp::ConnectOptions connect;
  std::chrono::milliseconds retry = std::chrono::seconds(2);
  // At a stop: the longest wait for the broker to confirm the close.
  std::chrono::milliseconds stop_wait = std::chrono::seconds(2);
  // Told the role as it changes; none: a status of its own that nobody reads.
  std::shared_ptr<ServiceStatus> status;
  // Whether the lease may be competed for now (the group runs this instance's shard count);
  // none: always. Asked before every try and, while it says no, every `admission_poll`.
  std::function<bool()> may_compete;
  std::chrono::milliseconds admission_poll = std::chrono::milliseconds(100);
};

class LeaseKeeper {
 public:
  // `activity` is told when the lease is held and when not, and `acquired` is called (on the
  // keeper's executor) each time the lease is won, for the timers to be brought in line.
  LeaseKeeper(std::string mq_url, LeaseOptions options, std::shared_ptr<Activity> activity,
              std::function<void()> acquired, std::shared_ptr<Clock> clock = system_clock());

  // Competes for the lease, holds it as long as the connection lives, and competes again,
  // until a stop is asked for; a held lease is then given up by closing its connection, so a
  // standby takes over at its next try rather than after the broker's time-out.
  asio::awaitable<void> run();
  // Safe from any thread, before or during run().
  void request_stop();
  // Safe from any thread: a held lease is given up at once (its consumer cancelled); with
  // may_compete saying no, it is not competed for again.
  void give_up();

 private:
  // After a try: held elsewhere or out of reach, the lease is tried for again after the retry
  // interval; lost after it was held, almost at once (see LOST_RETRY); or the keeper stops.
  enum class Outcome { try_again, lost, stopped };
  asio::awaitable<void> compete();
  // Tells the activity that the process runs, until cancelled.
  asio::awaitable<void> watch_running();
  asio::awaitable<Outcome> attempt();
  // The connection tells `heard`, the attempt's own proof.
  asio::awaitable<Result<amqp::Connection>> acquire(std::shared_ptr<Activity::HeardAt> heard);
  asio::awaitable<Outcome> hold(amqp::Connection& connection,
                                std::shared_ptr<const Activity::HeardAt> heard,
                                Clock::SteadyTime begun);
  // A tick while holding: after a thaw, the lease is confirmed before anything is created.
  // False when a stop came meanwhile.
  asio::awaitable<bool> ticked(amqp::Connection& connection);
  // While holding, when the broker has not been heard for half the fence: asks it something,
  // so that its answer renews the proof. False when a stop came meanwhile.
  asio::awaitable<bool> refresh(amqp::Connection& connection);
  // After a thaw: whether the broker still gives the held connection the lease, asked anew.
  asio::awaitable<Result<void>> confirm(amqp::Connection& connection);
  std::chrono::nanoseconds tick() const;
  void stand_by();
  void released(const std::string& reason);
  bool admitted() const { return !options_.may_compete || options_.may_compete(); }
  void holding(std::optional<amqp::CancelHandle> lease);

  const std::string mq_url_;
  // The broker's addresses in `mq_url_`, and the one the next try connects to.
  amqp::Endpoints endpoints_;
  const LeaseOptions options_;
  const std::string queue_;
  const std::string label_;
  const std::shared_ptr<Activity> activity_;
  const std::function<void()> acquired_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<ServiceStatus> status_;
  bool standing_by_ = false;
  // The last failure to reach the broker was logged, so a long outage logs once.
  bool failure_logged_ = false;
  StopRequest stop_;
  // How give_up() ends the consumer that holds the lease, while there is one.
  std::mutex held_mutex_;
  std::optional<amqp::CancelHandle> held_;
};

}  // namespace ondrel
