#include "lease/keeper.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <utility>
#include <variant>

#include "platform/amqp/connect_in_turn.hpp"
#include "platform/log.hpp"
#include "platform/url_redact.hpp"

namespace ondrel {
namespace {

constexpr std::string_view kLeaseConsumer = "sensor-lease";

// The pause before competing again for a lease that was held and is lost: a broker that
// deletes the lease queue while it cleans up after a lost node leaves the shard without a
// holder until someone declares it anew, and a whole retry interval of that is seconds of
// events nobody creates. Not none, so that a broker that keeps deleting it is not hammered.
constexpr std::chrono::milliseconds LOST_RETRY{100};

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

// The next item, or none when `tick` passed first. The wait for the item is abandoned then;
// the connection keeps whatever it had read.
struct Step {
  std::optional<NextItem> next;
};

asio::awaitable<Step> next_within(amqp::Connection& connection, Clock& clock,
                                  std::chrono::nanoseconds tick) {
  using asio::experimental::awaitable_operators::operator||;
  auto outcome = co_await (next_of(connection) || clock.sleep_for(tick));
  if (outcome.index() == 0) {
    co_return Step{std::move(std::get<0>(outcome))};
  }
  co_return Step{};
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
  using asio::experimental::awaitable_operators::operator||;
  stop_.bind(co_await asio::this_coro::executor);
  status_->lease_role(LeaseRole::standby, label_);
  co_await (compete() || watch_running());
}

std::chrono::nanoseconds LeaseKeeper::tick() const {
  return activity_->fence() / 4;
}

asio::awaitable<void> LeaseKeeper::watch_running() {
  while (co_await clock_->sleep_for(tick()) != Wake::cancelled) {
    activity_->seen_running();
  }
}

asio::awaitable<void> LeaseKeeper::compete() {
  while (true) {
    std::chrono::milliseconds pause = options_.admission_poll;
    Outcome outcome = Outcome::try_again;
    if (admitted()) {
      outcome = co_await attempt();
      if (outcome == Outcome::stopped || co_await cancelled()) {
        co_return;
      }
      pause = outcome == Outcome::lost ? std::min(LOST_RETRY, options_.retry) : options_.retry;
    }
    std::optional<Wake> slept = co_await stop_.unless(clock_->sleep_for(pause));
    if (!slept || *slept == Wake::cancelled) {
      co_return;
    }
  }
}

asio::awaitable<LeaseKeeper::Outcome> LeaseKeeper::attempt() {
  const Clock::SteadyTime begun = clock_->steady_now();
  auto heard = std::make_shared<Activity::HeardAt>(0);
  std::optional<Result<amqp::Connection>> connection = co_await stop_.unless(acquire(heard));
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
  const Outcome held = co_await hold(**connection, std::move(heard), begun);
  endpoints_.advance();  // the node behind a lost lease may be the one that went
  co_return held;
}

// A connection whose consumer holds the lease queue, or why there is none. A refused
// declaration closes the channel, and the connection has only the one, so every attempt
// starts from a new connection.
asio::awaitable<Result<amqp::Connection>> LeaseKeeper::acquire(
    std::shared_ptr<Activity::HeardAt> heard) {
  amqp::ConnectOptions connect = options_.connect;
  connect.heard_at = std::move(heard);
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

asio::awaitable<LeaseKeeper::Outcome> LeaseKeeper::hold(
    amqp::Connection& connection, std::shared_ptr<const Activity::HeardAt> heard,
    Clock::SteadyTime begun) {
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
  // The broker gives up on us after two of the heartbeats agreed here, not the ones asked for.
  activity_->hold(std::move(heard), connection.heartbeat(), begun);
  standing_by_ = false;
  status_->lease_role(LeaseRole::active, label_);
  log::info("Acquired the lease for shard {}; creating events", label_);
  if (acquired_) {
    acquired_();
  }
  while (true) {
    std::optional<Step> step = co_await stop_.unless(next_within(connection, *clock_, tick()));
    if (!step) {
      released("stopping");
      co_await connection.close(options_.stop_wait);
      co_return Outcome::stopped;
    }
    if (!step->next) {
      if (!co_await ticked(connection)) {
        released("stopping");
        co_await connection.close(options_.stop_wait);
        co_return Outcome::stopped;
      }
      continue;
    }
    const amqp::StreamItem& item = step->next->item;
    if (const auto* end = std::get_if<amqp::StreamEnd>(&item)) {
      released(end->reason);
      co_return Outcome::lost;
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

asio::awaitable<bool> LeaseKeeper::ticked(amqp::Connection& connection) {
  activity_->seen_running();
  if (!activity_->holding()) {
    co_return true;
  }
  if (!activity_->unconfirmed()) {
    if (activity_->heard_long_ago()) {
      co_return co_await refresh(connection);
    }
    co_return true;
  }
  std::optional<Result<void>> confirmed = co_await stop_.unless(confirm(connection));
  if (!confirmed) {
    co_return false;
  }
  if (!*confirmed) {
    // The connection is gone, or going: its end follows.
    activity_->release();
    log::debug("Lease for shard {} not confirmed: {}", label_, confirmed->error().chain());
  }
  co_return true;
}

// An idle connection hears the broker only at its heartbeats, which the broker sends as much
// as a whole heartbeat apart, and later still while it is busy (as after losing a cluster
// node): left to them, the proof ran out now and then, and the holder silently created
// nothing for seconds. Asking the lease's queue again makes the broker answer now.
asio::awaitable<bool> LeaseKeeper::refresh(amqp::Connection& connection) {
  amqp::QueueDeclare lease{.name = queue_, .passive = true};
  std::optional<Result<amqp::DeclaredQueue>> declared =
      co_await stop_.unless(connection.declare_queue(lease));
  if (!declared) {
    co_return false;
  }
  if (!*declared) {
    // The connection is gone, or going: its end follows.
    activity_->release();
    log::debug("Lease for shard {} not refreshed: {}", label_, declared->error().chain());
  }
  co_return true;
}

asio::awaitable<Result<void>> LeaseKeeper::confirm(amqp::Connection& connection) {
  log::warn(
      "The process was stopped for longer than {} ms: creating nothing for shard {} until "
      "the broker confirms the lease",
      std::chrono::duration_cast<std::chrono::milliseconds>(activity_->fence()).count(), label_);
  // Begun after the thaw, so its answer cannot be one that waited on the socket meanwhile.
  const Clock::SteadyTime begun = clock_->steady_now();
  amqp::QueueDeclare lease{.name = queue_, .passive = true};
  if (Result<amqp::DeclaredQueue> declared = co_await connection.declare_queue(lease); !declared) {
    co_return fail("Failed to confirm the lease", std::move(declared.error()));
  }
  activity_->confirm(begun);
  log::info("Confirmed the lease for shard {}; creating events", label_);
  co_return Result<void>();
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
