#include "lifecycle/listener.hpp"

#include <fmt/format.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "lifecycle/delivery.hpp"
#include "lifecycle/resync.hpp"
#include "platform/log.hpp"
#include "platform/memory.hpp"

namespace ondrel {
namespace {

using asio::experimental::awaitable_operators::operator||;

double seconds_since(const Clock& clock, Clock::SteadyTime since) {
  return std::chrono::duration<double>(clock.steady_now() - since).count();
}

// Whether the awaiting coroutine has been asked to end: its session is over, or a stop came.
asio::awaitable<bool> cancelled() {
  co_return (co_await asio::this_coro::cancellation_state).cancelled() !=
      asio::cancellation_type::none;
}

}  // namespace

std::string mask_broker_url(std::string_view url) {
  constexpr std::string_view kMaskedAll = "***:***@***";
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return std::string(kMaskedAll);
  }
  const std::size_t authority_begin = scheme_end + 3;
  // Without a path, query or fragment the search gives npos, which the minimum turns into the end
  // of the URL.
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority_begin), url.size());
  const std::string_view authority = url.substr(authority_begin, authority_end - authority_begin);
  const std::size_t last_at = authority.rfind('@');
  if (last_at == std::string_view::npos) {
    return std::string(kMaskedAll);
  }
  return fmt::format("{}***:***{}", url.substr(0, authority_begin),
                     url.substr(authority_begin + last_at));
}

RuleLifecycleListener::RuleLifecycleListener(std::string mq_url, std::string mq_exchange,
                                             std::string sensor_ref,
                                             std::shared_ptr<ApiClient> api_client,
                                             std::shared_ptr<TimerManager> timer_manager,
                                             ListenerOptions options, std::shared_ptr<Clock> clock)
    : mq_url_(std::move(mq_url)),
      endpoints_(amqp::endpoints_from(mq_url_)),
      mq_exchange_(std::move(mq_exchange)),
      sensor_ref_(std::move(sensor_ref)),
      queue_("sensor." + sensor_ref_),
      api_client_(std::move(api_client)),
      timer_manager_(std::move(timer_manager)),
      options_(std::move(options)),
      clock_(std::move(clock)),
      status_(options_.status ? options_.status : std::make_shared<ServiceStatus>()),
      sync_(SyncMachine::Policy{.resync_interval = options_.resync_interval,
                                .retry = options_.listing}) {}

bool RuleLifecycleListener::stopping() {
  return stop_.requested();
}

// The cancel handle is set under the lock after the consumer starts, and the stop is asked
// for before the lock is taken here, so one of the two sides always cancels.
void RuleLifecycleListener::request_stop() {
  stop_.request();
  std::lock_guard lock(mutex_);
  // No handle means that no session is consuming; the stop then takes effect through stop_.unless
  // or through the check in start_consumer.
  if (cancel_) {
    cancel_->cancel();
  }
}

void RuleLifecycleListener::request_resync() {
  std::lock_guard lock(mutex_);
  resync_requested_ = true;
  if (asked_) {
    asked_->deliver(true);
  }
}

void RuleLifecycleListener::take_asks() {
  std::lock_guard lock(mutex_);
  if (std::exchange(resync_requested_, false)) {
    sync_.resync_asked();
  }
}

amqp::ConnectOptions RuleLifecycleListener::connect_options() const {
  amqp::ConnectOptions connect;
  connect.heartbeat = options_.heartbeat;
  connect.call_timeout = options_.call_timeout;
  connect.cancel_timeout = options_.stop_wait;
  // An empty path is not assigned, so that the default of ConnectOptions stands.
  if (!options_.ca_file.empty()) {
    connect.ca_file = options_.ca_file;
  }
  connect.cert_file = options_.cert_file;
  connect.key_file = options_.key_file;
  return connect;
}

asio::awaitable<Result<void>> RuleLifecycleListener::start() {
  stop_.bind(co_await asio::this_coro::executor);
  std::optional<Result<amqp::Connection>> first =
      co_await stop_.unless(connect_and_sync(Pass::initial));
  if (!first) {
    co_return Result<void>();
  }
  if (!*first) {
    co_return std::unexpected(std::move(first->error()));
  }
  amqp::Connection current = std::move(**first);
  while (true) {
    std::optional<std::string> lost = co_await run_session(current);
    if (!lost) {
      co_await finish(current);
      co_return Result<void>();
    }
    log::warn("Connection to RabbitMQ lost: {}", *lost);
    status_->broker_lost(clock_->now());
    current = amqp::Connection();
    std::optional<amqp::Connection> again = co_await reconnect();
    if (!again) {
      co_return Result<void>();
    }
    current = std::move(*again);
  }
}

// Lists before consuming, so the messages that wait in the queue meanwhile are handled after the
// listing, in the order they were published; later listings run beside the consumer.
asio::awaitable<Result<amqp::Connection>> RuleLifecycleListener::connect_and_sync(Pass pass) {
  Result<amqp::Connection> connection = co_await connect(pass);
  if (!connection) {
    co_return fail("Failed to connect to RabbitMQ", std::move(connection.error()));
  }
  log::info("Connected to RabbitMQ");
  if (Result<void> ready = co_await set_up(*connection); !ready) {
    co_return std::unexpected(std::move(ready.error()));
  }
  status_->connected();
  co_await synchronise(pass);
  if (Result<void> consuming = co_await start_consumer(*connection); !consuming) {
    co_return std::unexpected(std::move(consuming.error()));
  }
  co_return connection;
}

asio::awaitable<Result<amqp::Connection>> RuleLifecycleListener::connect(Pass pass) {
  const std::size_t tries = pass == Pass::initial ? endpoints_.size() : 1;
  for (std::size_t tried = 1;; ++tried) {
    log::info("Connecting to RabbitMQ: {}", mask_broker_url(endpoints_.current()));
    Result<amqp::Connection> connection =
        co_await amqp::Connection::connect(endpoints_.current(), connect_options());
    if (connection || tried == tries) {
      co_return connection;
    }
    log::warn("Failed to connect to RabbitMQ at {}: {}; trying the next address",
              mask_broker_url(endpoints_.current()), connection.error().chain());
    endpoints_.advance();
  }
}

// The order is fixed: AMQP declares on an open channel, and a binding needs both its exchange and
// its queue. Declaring or binding again with the same arguments changes nothing, so each
// reconnection can repeat all of it.
asio::awaitable<Result<void>> RuleLifecycleListener::set_up(amqp::Connection& connection) {
  if (Result<void> channel = co_await connection.open_channel(); !channel) {
    co_return fail("Failed to create channel", std::move(channel.error()));
  }
  log::info("Created RabbitMQ channel");
  amqp::ExchangeDeclare exchange{.name = mq_exchange_, .type = "topic", .durable = true};
  if (Result<void> declared = co_await connection.declare_exchange(std::move(exchange));
      !declared) {
    co_return fail("Failed to declare exchange", std::move(declared.error()));
  }
  log::debug("Exchange '{}' declared", mq_exchange_);
  amqp::QueueDeclare queue_declare{.name = queue_, .durable = true};
  if (Result<amqp::DeclaredQueue> declared =
          co_await connection.declare_queue(std::move(queue_declare));
      !declared) {
    co_return fail("Failed to declare queue", std::move(declared.error()));
  }
  log::info("Queue '{}' declared", queue_);
  for (const std::string_view key : ROUTING_KEYS) {
    amqp::QueueBind binding{
        .queue = queue_, .exchange = mq_exchange_, .routing_key = std::string(key)};
    if (Result<void> bound = co_await connection.bind_queue(std::move(binding)); !bound) {
      co_return fail(fmt::format("Failed to bind queue to routing key '{}'", key),
                     std::move(bound.error()));
    }
    log::info("Bound queue '{}' to exchange '{}' with routing key '{}'", queue_, mq_exchange_, key);
  }
  co_return Result<void>();
}

asio::awaitable<Result<void>> RuleLifecycleListener::start_consumer(amqp::Connection& connection) {
  amqp::Consume consumer{.queue = queue_,
                         .consumer_tag = std::string(CONSUMER_TAG),
                         .max_body_bytes = MAX_MESSAGE_BYTES};
  if (Result<void> consuming = co_await connection.consume(std::move(consumer)); !consuming) {
    co_return fail("Failed to create consumer", std::move(consuming.error()));
  }
  // Told before it is logged, so that whoever reads the line finds the probes saying so.
  status_->consuming();
  log::info("Started consuming messages from queue '{}'", queue_);
  // Taken after the last co_await: a std::mutex must be unlocked by the thread that locked it, and
  // a suspended coroutine may resume on another.
  std::lock_guard lock(mutex_);
  cancel_ = connection.cancel_handle();
  if (stop_.requested()) {
    cancel_->cancel();
  }
  co_return Result<void>();
}

// Every listing first, since a rule missing from all of them is stopped. The timers of a type
// whose listing failed are left as they are, and so are the rules that a message handled
// meanwhile has decided for; a listing that failed has the whole tried again.
asio::awaitable<void> RuleLifecycleListener::synchronise(Pass pass) {
  take_asks();  // this listing serves whoever asked before it began
  sync_.listing_begun();
  std::vector<Listing> listings;
  std::vector<std::string> unlisted;
  std::optional<Error> failure;
  for (const std::string& type : options_.trigger_types) {
    if (pass == Pass::initial) {
      log::info("Fetching existing active rules for trigger '{}'", type);
    }
    Result<std::vector<Rule>> rules = co_await api_client_->fetch_rules(type);
    if (!rules) {
      if (pass == Pass::initial) {
        log::warn("Failed to fetch existing rules: {}", rules.error().message());
      }
      unlisted.push_back(type);
      if (!failure) {
        failure = std::move(rules.error());
      }
      continue;
    }
    if (pass == Pass::initial) {
      log::info("Found {} existing rules", rules->size());
    }
    keep_shard(*rules, options_.shard);
    if (pass == Pass::initial && options_.shard.count > 1) {
      log::info("Of these, {} belong to shard {}", rules->size(), options_.shard.label());
    }
    listings.push_back(Listing{.trigger_type = type, .rules = std::move(*rules)});
  }
  if (!listings.empty()) {
    const ReconcileSummary summary = co_await reconcile_with_listings(
        *timer_manager_, std::move(listings), unlisted, [this] { return stopping(); },
        [this](std::int64_t rule_id) { return sync_.leaves_alone(rule_id); });
    if (pass != Pass::initial && !stopping()) {
      log::info(
          "Resynchronised with the platform: {} started, {} restarted, {} stopped, {} unchanged",
          summary.started, summary.restarted, summary.stopped, summary.unchanged);
    }
  }
  if (stopping() || co_await cancelled()) {
    sync_.listing_abandoned();  // the session ended under the listing
    co_return;
  }
  const std::optional<std::chrono::milliseconds> retry = sync_.listing_ended(
      failure ? SyncMachine::Outcome::incomplete : SyncMachine::Outcome::complete);
  // Catches up now if a start or a won lease asked for it, over the timers the listing left.
  timer_manager_->listing_ended(!failure);
  // Ready again only once every listing has been read.
  if (!failure) {
    status_->listing_succeeded(clock_->now());
    co_return;
  }
  status_->listing_failed();
  log_listing_failure(pass, *failure, retry);
}

void RuleLifecycleListener::log_listing_failure(Pass pass, const Error& failure,
                                                std::optional<std::chrono::milliseconds> retry) {
  switch (pass) {
    case Pass::initial:
      return;  // each failed listing has said so
    case Pass::reconnected:
      // The broker is back but the platform is not: consuming goes on, the listing is retried.
      log::warn("Failed to fetch existing rules: {}", failure.message());
      return;
    case Pass::consuming:
      log::warn(
          "Failed to fetch existing rules: {}; retrying within {} s", failure.message(),
          std::chrono::duration_cast<std::chrono::seconds>(retry.value_or(std::chrono::seconds(0)))
              .count());
      return;
  }
}

asio::awaitable<std::optional<std::string>> RuleLifecycleListener::run_session(
    amqp::Connection& connection) {
  // Whichever side ends first cancels the other, and both have finished before this resumes, so no
  // listing of the old session runs on into a reconnection.
  auto ended = co_await (consume(connection) || maintain());
  std::lock_guard lock(mutex_);
  // Dropped under the lock, so that a later request_stop() cannot use the handle of a session that
  // is over.
  cancel_.reset();
  if (ended.index() != 0) {
    co_return std::nullopt;  // maintain() only ends when cancelled
  }
  co_return std::get<0>(std::move(ended));
}

asio::awaitable<std::optional<std::string>> RuleLifecycleListener::consume(
    amqp::Connection& connection) {
  while (true) {
    amqp::StreamItem item = co_await connection.next();
    if (auto* end = std::get_if<amqp::StreamEnd>(&item)) {
      log::info("Message consumer stopped");
      if (end->requested || stopping()) {
        if (connection.lost()) {
          // A stop does not wait on a broker that does not answer: that is by design.
          log::info("Stopped without the broker's confirmation: {}", end->reason);
        }
        co_return std::nullopt;
      }
      co_return end->reason.empty() ? std::string("the delivery stream ended") : end->reason;
    }
    if (const Error* error = std::get_if<Error>(&item)) {
      // A loss is said once, with its reason, where the session ends.
      if (!connection.lost()) {
        log::error("Error receiving message: {}", error->message());
      }
      continue;
    }
    if (stopping()) {
      // Left unacknowledged: the broker gives it to the next consumer once we are gone.
      continue;
    }
    const auto& delivery = std::get<amqp::Delivery>(item);
    if (delivery.body_dropped) {
      log::warn("Message of {} bytes is over the limit of {} bytes", delivery.body_size,
                MAX_MESSAGE_BYTES);
      if (options_.metrics) {
        options_.metrics->lifecycle_message(LifecycleType::unknown, LifecycleOutcome::oversized);
      }
    } else {
      const std::optional<std::int64_t> rule =
          co_await process_delivery(*timer_manager_, delivery.body, options_.trigger_types,
                                    options_.metrics.get(), options_.shard);
      if (rule) {
        sync_.message_handled(*rule);
      }
    }
    if (Result<void> acked = co_await connection.ack(delivery.delivery_tag); !acked) {
      log::error("Failed to acknowledge message: {}", acked.error().message());
    }
    // A burst of large bodies would otherwise leave the process that much bigger for good.
    if (delivery.body.size() >= LARGE_MESSAGE_BYTES) {
      return_free_memory();
    }
  }
}

asio::awaitable<bool> RuleLifecycleListener::await_pass(std::chrono::milliseconds wait) {
  auto asked = Wakeup<bool>::make(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    asked_ = asked;
    if (resync_requested_) {
      asked->deliver(true);
    }
  }
  auto ended = co_await (clock_->sleep_for(wait) || asked->wait());
  std::lock_guard lock(mutex_);
  asked_.reset();
  if (ended.index() == 0) {
    co_return std::get<0>(ended) != Wake::cancelled;
  }
  co_return std::get<1>(ended).has_value();
}

asio::awaitable<void> RuleLifecycleListener::maintain() {
  while (true) {
    take_asks();
    if (!co_await await_pass(sync_.next_wait(backoff_random()))) {
      co_return;
    }
    take_asks();
    if (sync_.list_now()) {
      co_await synchronise(Pass::consuming);
      if (co_await cancelled()) {
        co_return;
      }
    }
  }
}

asio::awaitable<std::optional<amqp::Connection>> RuleLifecycleListener::reconnect() {
  const Clock::SteadyTime since = clock_->steady_now();
  // The address that was lost comes last. One attempt is one address; the back-off is waited
  // before each round of the list, not between its addresses, since one node being down says
  // nothing of the next, and a cluster that is down altogether is still tried no more than
  // once an address per wait. With one address every attempt is a round of its own.
  endpoints_.advance();
  const std::uint32_t addresses = static_cast<std::uint32_t>(endpoints_.size());
  for (std::uint32_t attempt = 1;; ++attempt) {
    if ((attempt - 1) % addresses == 0) {
      const std::uint32_t round = (attempt - 1) / addresses + 1;
      const std::chrono::milliseconds wait =
          backoff_delay(options_.reconnect, round, backoff_random());
      if (!co_await stop_.unless(clock_->sleep_for(wait))) {
        co_return std::nullopt;
      }
    }
    std::optional<Result<amqp::Connection>> connection =
        co_await stop_.unless(connect_and_sync(Pass::reconnected));
    if (!connection) {
      co_return std::nullopt;
    }
    if (*connection) {
      status_->reconnected();
      log::info("Reconnected to RabbitMQ after {} attempts ({:.1f} s)", attempt,
                seconds_since(*clock_, since));
      co_return std::move(**connection);
    }
    const std::string why = connection->error().chain();
    if (clock_->steady_now() - since < options_.quiet_reconnection) {
      log::warn("Reconnection attempt {} to RabbitMQ failed: {}", attempt, why);
    } else {
      log::error("Reconnection attempt {} to RabbitMQ failed after {:.0f} s: {}", attempt,
                 seconds_since(*clock_, since), why);
    }
    endpoints_.advance();
  }
}

// Called outside stop_.unless, since the stop has already been asked for in the usual case and the
// close has its own bound.
asio::awaitable<void> RuleLifecycleListener::finish(amqp::Connection& connection) {
  // Acknowledgements are not confirmed: an orderly close makes sure the broker has read the
  // last of them, so handled messages are not delivered again. A broker that does not answer
  // within the bound is dropped (as is one that left the cancel unconfirmed); it requeues what
  // it has not seen acknowledged.
  co_await connection.close(options_.stop_wait);
}

}  // namespace ondrel
