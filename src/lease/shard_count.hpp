#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "metrics/status.hpp"
#include "platform/amqp/connection.hpp"
#include "platform/amqp/endpoints.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/stop_request.hpp"
#include "rules/shard.hpp"

// One shard count per group. The lease's name holds the count, so instances started with
// different counts would never meet there, and the rules that change shards would fire twice.
// So every instance also declares one queue for the whole group, "sensor.{group}.shards", with
// its count as a declaration argument the broker compares: the first declaration sets the
// group's count, and the broker refuses a different one (406) naming the current value. Each
// instance consumes from the queue on a connection of its own, and the queue is auto-delete,
// so it lasts as long as any instance of the group is connected and goes with the last one:
// then a group restarted with a new count declares it afresh.
namespace ondrel {

// "sensor.{group}.shards".
std::string shard_count_queue_name(const std::string& group);

// Whether the group's count is known to be this instance's.
enum class CountStanding {
  unknown,   // not yet, or the connection that showed it is gone
  accepted,  // the queue holds our count, and our consumer on it lives
  refused,   // the group runs another count
};

struct ShardCountOptions {
  std::string group;
  std::uint32_t count = 1;
  amqp::ConnectOptions connect;
  std::chrono::milliseconds retry = std::chrono::seconds(2);
  // Once a watch that was accepted ended: until the count is declared again the instance may
  // not compete for its lease, and a broker that dropped the queue with a lost node would
  // otherwise keep a standby out of a free lease for a whole retry interval.
  std::chrono::milliseconds retry_after_watch = std::chrono::milliseconds(100);
  std::chrono::milliseconds stop_wait = std::chrono::seconds(2);
  // A queue declared by an instance that died before it consumed has never had a consumer,
  // so auto-delete never takes it; the broker deletes it after this long unused.
  std::chrono::milliseconds unused_expiry = std::chrono::seconds(10);
  // Told of a refusal (readiness answers 503 with it) and of the acceptance after one.
  std::shared_ptr<ServiceStatus> status;
  // Called on the check's executor when the group is found to run another count, for the
  // lease to be given up.
  std::function<void()> refused;
};

class ShardCountCheck {
 public:
  ShardCountCheck(std::string mq_url, ShardCountOptions options,
                  std::shared_ptr<Clock> clock = system_clock());

  // Declares and watches the group's count until a stop is asked for, connecting again after
  // every loss or refusal, so a refused instance joins once the group runs its count.
  asio::awaitable<void> run();
  // Safe from any thread, before or during run().
  void request_stop();
  // Safe from any thread.
  CountStanding standing() const noexcept { return standing_.load(std::memory_order_acquire); }

 private:
  // After a try: refused or out of reach, declared again after the retry interval; a watch
  // that was accepted and ended, after retry_after_watch; or the check stops.
  enum class Outcome { try_again, lost, stopped };
  asio::awaitable<Outcome> attempt();
  asio::awaitable<Result<amqp::Connection>> declare();
  asio::awaitable<Outcome> watch(amqp::Connection& connection);
  void accepted();
  void refused(std::uint32_t group_count);
  void unreachable(const Error& error);

  amqp::Endpoints endpoints_;
  const ShardCountOptions options_;
  const std::string queue_;
  const std::shared_ptr<Clock> clock_;
  std::atomic<CountStanding> standing_{CountStanding::unknown};
  // The group's count last refused with, so a long refusal logs once.
  std::optional<std::uint32_t> refused_with_;
  bool failure_logged_ = false;
  StopRequest stop_;
};

}  // namespace ondrel
