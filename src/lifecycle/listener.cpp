#include "lifecycle/listener.hpp"

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/memory.hpp"

namespace ondrel {

std::string mask_broker_url(std::string_view url) {
  constexpr std::string_view kMaskedAll = "***:***@***";
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return std::string(kMaskedAll);
  }
  const std::size_t authority_begin = scheme_end + 3;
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
                                             std::shared_ptr<TimerManager> timer_manager)
    : mq_url_(std::move(mq_url)),
      mq_exchange_(std::move(mq_exchange)),
      sensor_ref_(std::move(sensor_ref)),
      api_client_(std::move(api_client)),
      timer_manager_(std::move(timer_manager)) {}

bool RuleLifecycleListener::stopping() {
  std::lock_guard lock(stop_mutex_);
  return stop_requested_;
}

void RuleLifecycleListener::request_stop() {
  std::lock_guard lock(stop_mutex_);
  stop_requested_ = true;
  if (cancel_) {
    cancel_->cancel();
  }
}

asio::awaitable<Result<void>> RuleLifecycleListener::start() {
  log::info("Connecting to RabbitMQ: {}", mask_broker_url(mq_url_));
  Result<amqp::Connection> connection = co_await amqp::Connection::connect(mq_url_);
  if (!connection) {
    co_return fail("Failed to connect to RabbitMQ", std::move(connection.error()));
  }
  log::info("Connected to RabbitMQ");
  const std::string queue = "sensor." + sensor_ref_;
  if (Result<void> ready = co_await set_up(*connection, queue); !ready) {
    co_return ready;
  }
  co_await synchronise();
  if (Result<void> started = co_await start_consumer(*connection, queue); !started) {
    co_return started;
  }
  co_await consume(*connection);
  // Acknowledgements are not confirmed: an orderly close makes sure the broker has read the
  // last of them, so handled messages are not delivered again. A connection the broker has
  // closed already just fails here, which changes nothing.
  co_await connection->close();
  co_return Result<void>();
}

asio::awaitable<Result<void>> RuleLifecycleListener::set_up(amqp::Connection& connection,
                                                            const std::string& queue) {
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
  amqp::QueueDeclare queue_declare{.name = queue, .durable = true};
  if (Result<amqp::DeclaredQueue> declared =
          co_await connection.declare_queue(std::move(queue_declare));
      !declared) {
    co_return fail("Failed to declare queue", std::move(declared.error()));
  }
  log::info("Queue '{}' declared", queue);
  for (const std::string_view key : ROUTING_KEYS) {
    amqp::QueueBind binding{
        .queue = queue, .exchange = mq_exchange_, .routing_key = std::string(key)};
    if (Result<void> bound = co_await connection.bind_queue(std::move(binding)); !bound) {
      co_return fail(fmt::format("Failed to bind queue to routing key '{}'", key),
                     std::move(bound.error()));
    }
    log::info("Bound queue '{}' to exchange '{}' with routing key '{}'", queue, mq_exchange_, key);
  }
  co_return Result<void>();
}

asio::awaitable<void> RuleLifecycleListener::synchronise() {
  log::info("Fetching existing active rules for trigger '{}'", SYNC_TRIGGER);
  Result<std::vector<Rule>> rules = co_await api_client_->fetch_rules(std::string(SYNC_TRIGGER));
  if (!rules) {
    log::warn("Failed to fetch existing rules: {}", rules.error().message());
    co_return;
  }
  log::info("Found {} existing rules", rules->size());
  for (Rule& rule : *rules) {
    if (!rule.enabled) {
      continue;
    }
    Result<void> started = co_await start_timer_for_rule(
        *timer_manager_, rule.id, std::string(SYNC_TRIGGER), std::move(rule.trigger_params));
    if (!started) {
      log::error("Failed to start timer for rule {}: {}", rule.id, started.error().message());
    }
  }
}

asio::awaitable<Result<void>> RuleLifecycleListener::start_consumer(amqp::Connection& connection,
                                                                    const std::string& queue) {
  amqp::Consume consumer{.queue = queue, .consumer_tag = std::string(CONSUMER_TAG)};
  if (Result<void> consuming = co_await connection.consume(std::move(consumer)); !consuming) {
    co_return fail("Failed to create consumer", std::move(consuming.error()));
  }
  log::info("Started consuming messages from queue '{}'", queue);
  std::lock_guard lock(stop_mutex_);
  cancel_ = connection.cancel_handle();
  if (stop_requested_) {
    cancel_->cancel();
  }
  co_return Result<void>();
}

asio::awaitable<void> RuleLifecycleListener::consume(amqp::Connection& connection) {
  while (true) {
    amqp::StreamItem item = co_await connection.next();
    if (std::holds_alternative<amqp::StreamEnd>(item)) {
      break;
    }
    if (const Error* error = std::get_if<Error>(&item)) {
      log::error("Error receiving message: {}", error->message());
      continue;
    }
    if (stopping()) {
      // Left unacknowledged: the broker gives it to the next consumer once we are gone.
      continue;
    }
    const auto& delivery = std::get<amqp::Delivery>(item);
    co_await process_delivery(*timer_manager_, delivery.body);
    if (Result<void> acked = co_await connection.ack(delivery.delivery_tag); !acked) {
      log::error("Failed to acknowledge message: {}", acked.error().message());
    }
    // A burst of large bodies would otherwise leave the process that much bigger for good.
    if (delivery.body.size() >= LARGE_MESSAGE_BYTES) {
      return_free_memory();
    }
  }
  log::info("Message consumer stopped");
  std::lock_guard lock(stop_mutex_);
  cancel_.reset();
}

}  // namespace ondrel
