#include "lease/keeper.hpp"

#include <fmt/format.h>

#include <asio/this_coro.hpp>
#include <utility>
#include <variant>

#include "platform/amqp/connect_in_turn.hpp"
#include "platform/log.hpp"
#include "platform/url_redact.hpp"

namespace ondrel {
namespace {

constexpr std::string_view kLeaseConsumer = "sensor-lease";

// The broker refuses a queue that another connection declared exclusive with this reply;
// nothing else in declaring the lease gives it.
bool held_elsewhere(const Error& error) {
  return error.chain().find("405 RESOURCE_LOCKED") != std::string::npos;
}

// The next item in a box, as the stream's item is a variant (see StopRequest::unless).
struct NextItem {
  amqp::StreamItem item;
};

asio::awaitable<NextItem> next_of(amqp::Connection& connection) {
  co_return NextItem{co_await connection.next()};
}

// The task running the keeper was stopped (the service is ending without the interrupt, as
// when the listener failed).
asio::awaitable<bool> cancelled() {
  co_return (co_await asio::this_coro::cancellation_state).cancelled() !=
      asio::cancellation_type::none;
}

}  // namespace

std::string lease_queue_name(const std::string& group, const Shard& shard) {
  return fmt::format("sensor.{}.lease.{}-of-{}", group, shard.index, shard.count);
}

LeaseKeeper::LeaseKeeper(std::string mq_url, LeaseOptions options,
                         std::shared_ptr<Activity> activity, std::function<void()> acquired,
                         std::shared_ptr<Clock> clock)
    : mq_url_(std::move(mq_url)),
      endpoints_(amqp::endpoints_from(mq_url_)),
      options_(std::move(options)),
      queue_(lease_queue_name(options_.group, options_.shard)),
      label_(options_.shard.label()),
      activity_(std::move(activity)),
      acquired_(std::move(acquired)),
      clock_(std::move(clock)),
      status_(options_.status ? options_.status : std::make_shared<ServiceStatus>()) {}

void LeaseKeeper::request_stop() {
  stop_.request();
}

asio::awaitable<void> LeaseKeeper::run() {
  stop_.bind(co_await asio::this_coro::executor);
  status_->lease_role(LeaseRole::standby, label_);
  while (true) {
    std::chrono::milliseconds pause = options_.admission_poll;
    if (admitted()) {
      if (co_await attempt() == Outcome::stopped || co_await cancelled()) {
        co_return;
      }
      pause = options_.retry;
    }
    std::optional<Wake> slept = co_await stop_.unless(clock_->sleep_for(pause));
    if (!slept || *slept == Wake::cancelled) {
      co_return;
    }
  }
}

asio::awaitable<LeaseKeeper::Outcome> LeaseKeeper::attempt() {
  std::optional<Result<amqp::Connection>> connection = co_await stop_.unless(acquire());
  if (!connection) {
    co_return Outcome::stopped;
  }
  if (!*connection) {
    const Error& error = connection->error();
    if (held_elsewhere(error)) {
      log::debug("The lease for shard {} is held elsewhere: {}", label_, error.chain());
      failure_logged_ = false;
      stand_by();
      co_return Outcome::try_again;
    }
    // The listener reports the broker's state; one line per outage is enough here.
    if (!failure_logged_) {
      log::warn("Failed to compete for the lease for shard {}: {}", label_, error.chain());
      failure_logged_ = true;
    } else {
      log::debug("Failed to compete for the lease for shard {}: {}", label_, error.chain());
    }
    co_return Outcome::try_again;
  }
  failure_logged_ = false;
  const Outcome held = co_await hold(**connection);
  endpoints_.advance();  // the node behind a lost lease may be the one that went
  co_return held;
}

// A connection whose consumer holds the lease queue, or why there is none. A refused
// declaration closes the channel, and the connection has only the one, so every attempt
// starts from a new connection.
asio::awaitable<Result<amqp::Connection>> LeaseKeeper::acquire() {
  amqp::ConnectOptions connect = options_.connect;
  connect.heard_at = activity_->heard_at();
  // Every address once: a standby whose node is down competes through another at once, and
  // does not sit out until that node is back. A broker that answers is kept, whatever it says
  // of the lease; a round without one ends the try.
  Result<amqp::Connection> connection = co_await amqp::connect_in_turn(
      endpoints_, connect, [this](const std::string& url, const Error& why) {
        log::debug("Lease connection for shard {} to {} failed: {}", label_, redact_userinfo(url),
                   why.chain());
      });
  if (!connection) {
    co_return std::unexpected(std::move(connection.error()));
  }
  if (Result<void> channel = co_await connection->open_channel(); !channel) {
    co_return fail("Failed to create channel", std::move(channel.error()));
  }
  amqp::QueueDeclare lease{.name = queue_, .exclusive = true, .auto_delete = true};
  if (Result<amqp::DeclaredQueue> declared = co_await connection->declare_queue(lease); !declared) {
    co_await connection->close(options_.stop_wait);
    co_return fail("Failed to declare the lease", std::move(declared.error()));
  }
  amqp::Consume consumer{
      .queue = queue_, .consumer_tag = std::string(kLeaseConsumer), .exclusive = true};
  if (Result<void> consuming = co_await connection->consume(std::move(consumer)); !consuming) {
    co_return fail("Failed to consume from the lease", std::move(consuming.error()));
  }
  co_return std::move(*connection);
}

void LeaseKeeper::give_up() {
  std::lock_guard lock(held_mutex_);
  if (held_) {
    // Nothing more is created from here, not only once the broker confirms the cancel.
    activity_->release();
    held_->cancel();
  }
}

void LeaseKeeper::holding(std::optional<amqp::CancelHandle> lease) {
  std::lock_guard lock(held_mutex_);
  held_ = std::move(lease);
}

asio::awaitable<LeaseKeeper::Outcome> LeaseKeeper::hold(amqp::Connection& connection) {
  struct Held {
    LeaseKeeper& keeper;
    ~Held() { keeper.holding(std::nullopt); }
  } held{*this};
  holding(connection.cancel_handle());
  // Told no while the lease was being declared: give_up() may have come before there was
  // anything to give up.
  if (!admitted()) {
    co_await connection.close(options_.stop_wait);
    co_return Outcome::try_again;
  }
  activity_->hold();
  standing_by_ = false;
  status_->lease_role(LeaseRole::active, label_);
  log::info("Acquired the lease for shard {}; creating events", label_);
  if (acquired_) {
    acquired_();
  }
  while (true) {
    std::optional<NextItem> next = co_await stop_.unless(next_of(connection));
    if (!next) {
      released("stopping");
      co_await connection.close(options_.stop_wait);
      co_return Outcome::stopped;
    }
    const amqp::StreamItem& item = next->item;
    if (const auto* end = std::get_if<amqp::StreamEnd>(&item)) {
      released(end->reason);
      co_return Outcome::try_again;
    }
    if (const auto* error = std::get_if<Error>(&item)) {
      if (co_await cancelled()) {
        released("stopping");
        co_return Outcome::stopped;
      }
      // The connection is gone: the end follows. Nothing creates events meanwhile.
      activity_->release();
      log::debug("Lease connection for shard {}: {}", label_, error->message());
      continue;
    }
    // Nothing is published to a lease; whatever was is taken off the queue and dropped.
    if (Result<void> acked = co_await connection.ack(std::get<amqp::Delivery>(item).delivery_tag);
        !acked) {
      log::debug("Failed to acknowledge a message on the lease: {}", acked.error().message());
    }
  }
}

void LeaseKeeper::stand_by() {
  if (standing_by_) {
    return;
  }
  standing_by_ = true;
  status_->lease_role(LeaseRole::standby, label_);
  log::info("Standing by for shard {}: another instance holds the lease", label_);
}

void LeaseKeeper::released(const std::string& reason) {
  activity_->release();
  status_->lease_role(LeaseRole::standby, label_);
  log::info("Released the lease for shard {}: {}", label_, reason);
}

}  // namespace ondrel
