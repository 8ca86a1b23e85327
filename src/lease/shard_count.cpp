/*
 * Makes sure that instances sharing a group run the same number of shards, using a broker queue
 * that carries the count as an argument. run() repeats attempts until a stop or a cancellation:
 * each one declares and consumes from the queue on a new connection, then watches that connection
 * until it ends. A refused declaration tells the group's own count. The result goes into
 * standing_, into the status and, for a newly seen mismatch, to the refused callback.
 */
#include "lease/shard_count.hpp"

#include <fmt/format.h>

#include <asio/this_coro.hpp>
#include <utility>
#include <variant>

#include "lease/shard_count_refusal.hpp"
#include "platform/amqp/connect_in_turn.hpp"
#include "platform/log.hpp"
#include "platform/url_redact.hpp"

namespace ondrel {
namespace {

constexpr std::string_view kCountConsumer = "sensor-shard-count";

// The next item in a box, as the stream's item is a variant (see StopRequest::unless).
struct NextItem {
  amqp::StreamItem item;
};

asio::awaitable<NextItem> next_of(amqp::Connection& connection) {
  co_return NextItem{co_await connection.next()};
}

asio::awaitable<bool> cancelled() {
  co_return (co_await asio::this_coro::cancellation_state).cancelled() !=
      asio::cancellation_type::none;
}

}  // namespace

std::string shard_count_queue_name(const std::string& group) {
  return fmt::format("sensor.{}.shards", group);
}

// queue_ is built from options_.group because the parameter has been moved from by then; members
// initialise in declaration order, so options_ must stay declared before queue_.
ShardCountCheck::ShardCountCheck(std::string mq_url, ShardCountOptions options,
                                 std::shared_ptr<Clock> clock)
    : endpoints_(amqp::endpoints_from(mq_url)),
      options_(std::move(options)),
      queue_(shard_count_queue_name(options_.group)),
      clock_(std::move(clock)) {}

void ShardCountCheck::request_stop() {
  stop_.request();
}

asio::awaitable<void> ShardCountCheck::run() {
  // Bound before the first stop_.unless() below, which every wait here goes through.
  stop_.bind(co_await asio::this_coro::executor);
  while (true) {
    const Outcome outcome = co_await attempt();
    // A cancelled task can also surface as an ordinary failed attempt, so the outcome alone does
    // not tell whether to go on.
    if (outcome == Outcome::stopped || co_await cancelled()) {
      co_return;
    }
    const std::chrono::milliseconds pause =
        outcome == Outcome::lost ? options_.retry_after_watch : options_.retry;
    std::optional<Wake> slept = co_await stop_.unless(clock_->sleep_for(pause));
    if (!slept || *slept == Wake::cancelled) {
      co_return;
    }
  }
}

asio::awaitable<ShardCountCheck::Outcome> ShardCountCheck::attempt() {
  std::optional<Result<amqp::Connection>> connection = co_await stop_.unless(declare());
  if (!connection) {
    co_return Outcome::stopped;
  }
  if (!*connection) {
    const Error& error = connection->error();
    // Only a refusal that names a count is a mismatch; any other failure says nothing about the
    // group and counts as an outage.
    if (const std::optional<std::uint32_t> group_count = group_count_in_refusal(error.chain())) {
      refused(*group_count);
    } else {
      unreachable(error);
    }
    co_return Outcome::try_again;
  }
  accepted();
  const Outcome outcome = co_await watch(**connection);
  // Once the connection has ended, nothing here keeps the queue in place, so the acceptance is no
  // longer proven until the next declaration succeeds.
  if (standing_.load(std::memory_order_acquire) == CountStanding::accepted) {
    standing_.store(CountStanding::unknown, std::memory_order_release);
  }
  // watch() gives try_again when the connection ends; as lost, it makes run() pause for
  // retry_after_watch instead of retry.
  co_return outcome == Outcome::try_again ? Outcome::lost : outcome;
}

// A connection whose consumer keeps the group's count queue, or why there is none. A refusal
// closes the only channel, so every attempt starts from a new connection.
asio::awaitable<Result<amqp::Connection>> ShardCountCheck::declare() {
  // Every address in turn: the group's count is on whichever node answers.
  Result<amqp::Connection> connection = co_await amqp::connect_in_turn(
      endpoints_, options_.connect, [](const std::string& url, const Error& why) {
        log::debug("Shard count connection to {} failed: {}", redact_userinfo(url), why.chain());
      });
  if (!connection) {
    co_return std::unexpected(std::move(connection.error()));
  }
  if (Result<void> channel = co_await connection->open_channel(); !channel) {
    co_return fail("Failed to create channel", std::move(channel.error()));
  }
  // Not exclusive, unlike the lease, since all instances of the group consume from it together.
  // Auto-delete removes it with its last consumer, which frees the group to start with another
  // count; x-expires covers a queue that was declared but never got a consumer.
  amqp::QueueDeclare queue{
      .name = queue_,
      .auto_delete = true,
      .integer_arguments = {{std::string(SHARD_COUNT_ARGUMENT), options_.count},
                            {"x-expires", options_.unused_expiry.count()}}};
  if (Result<amqp::DeclaredQueue> declared = co_await connection->declare_queue(queue); !declared) {
    co_await connection->close(options_.stop_wait);
    co_return fail("Failed to declare the group's shard count", std::move(declared.error()));
  }
  // The last consumer of another instance may have gone between the two, taking the queue.
  amqp::Consume consumer{.queue = queue_, .consumer_tag = std::string(kCountConsumer)};
  if (Result<void> consuming = co_await connection->consume(std::move(consumer)); !consuming) {
    co_return fail("Failed to consume from the group's shard count", std::move(consuming.error()));
  }
  co_return std::move(*connection);
}

asio::awaitable<ShardCountCheck::Outcome> ShardCountCheck::watch(amqp::Connection& connection) {
  while (true) {
    std::optional<NextItem> next = co_await stop_.unless(next_of(connection));
    if (!next) {
      co_await connection.close(options_.stop_wait);
      co_return Outcome::stopped;
    }
    const amqp::StreamItem& item = next->item;
    if (const auto* end = std::get_if<amqp::StreamEnd>(&item)) {
      log::debug("The group's shard count connection ended: {}", end->reason);
      co_return Outcome::try_again;
    }
    if (const auto* error = std::get_if<Error>(&item)) {
      // The error may come from this task's own cancellation; waiting for the next item would then
      // be pointless.
      if (co_await cancelled()) {
        co_return Outcome::stopped;
      }
      log::debug("The group's shard count connection: {}", error->message());
      // An error does not finish the watch; the StreamEnd item does.
      continue;
    }
    // Nothing is published to the queue; whatever was is taken off and dropped.
    if (Result<void> acked = co_await connection.ack(std::get<amqp::Delivery>(item).delivery_tag);
        !acked) {
      log::debug("Failed to acknowledge a message on the shard count: {}", acked.error().message());
    }
  }
}

void ShardCountCheck::accepted() {
  standing_.store(CountStanding::accepted, std::memory_order_release);
  failure_logged_ = false;
  // Set only after a refusal, so the change is logged once and not at every reconnection.
  if (refused_with_) {
    log::info("Group {} now runs {} shards, as this instance", options_.group, options_.count);
    refused_with_.reset();
  }
  if (options_.status) {
    options_.status->shard_count_accepted();
  }
}

void ShardCountCheck::refused(std::uint32_t group_count) {
  // Told before the lease is given up, so that the keeper does not compete again.
  standing_.store(CountStanding::refused, std::memory_order_release);
  failure_logged_ = false;
  // Reports a mismatch once per count: with 4 shards here and 3 in the group, the first refusal is
  // logged and passed on, later ones with 3 return here, and one with 5 is reported again.
  // accepted() clears the memory.
  if (refused_with_ == group_count) {
    return;
  }
  refused_with_ = group_count;
  const std::string line = shard_count_mismatch(options_.group, group_count, options_.count);
  log::error("{}", line);
  if (options_.status) {
    options_.status->shard_count_refused(line);
  }
  if (options_.refused) {
    options_.refused();
  }
}

// The listener reports the broker's state; one line per outage is enough here.
void ShardCountCheck::unreachable(const Error& error) {
  // Leaves standing_ and refused_with_ alone, so an instance that was refused stays refused
  // through an outage.
  if (!failure_logged_) {
    log::warn("Failed to check the shard count of group {}: {}", options_.group, error.chain());
    failure_logged_ = true;
  } else {
    log::debug("Failed to check the shard count of group {}: {}", options_.group, error.chain());
  }
}

}  // namespace ondrel
