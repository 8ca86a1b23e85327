#pragma once

// The rule lifecycle (lifecycle/): the broker set-up and consume loop (listener), the handling
// of one delivery (delivery) and the start of a rule's timer (timer_start). It drives
// timers/ and reads through api/ and rules/.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "platform/amqp/connection.hpp"
#include "platform/error.hpp"
#include "platform/json/read.hpp"
#include "rules/records.hpp"
#include "timers/manager.hpp"

// Keeps the timers in step with the platform's rules: sets up the sensor's durable queue on
// the broker, starts the timers of the rules that exist, then handles the rule lifecycle
// messages one at a time, acknowledging each.
namespace ondrel {

inline constexpr std::string_view SYNC_TRIGGER = "core.intervaltimer";
inline constexpr std::string_view CONSUMER_TAG = "sensor-timer-consumer";
inline constexpr std::string_view ROUTING_KEYS[] = {"rule.created", "rule.enabled", "rule.disabled",
                                                    "rule.deleted"};

// The broker URL as logged: "***:***" in place of the credentials, or "***:***@***" alone
// when the URL carries none.
std::string mask_broker_url(std::string_view url);

// Derives the rule's timer configuration and asks the timer manager to start it.
asio::awaitable<Result<void>> start_timer_for_rule(TimerManager& timers, std::int64_t rule_id,
                                                   std::string trigger_ref,
                                                   std::optional<json::Value> trigger_params);

// Acts on one lifecycle event that passed the trigger-type filter.
asio::awaitable<Result<void>> handle_event(TimerManager& timers, RuleLifecycleEvent event);

// Everything done with one delivery's body before it is acknowledged; never fails, since
// every outcome is logged and the delivery is acknowledged whatever it held.
asio::awaitable<void> process_delivery(TimerManager& timers, std::string_view body);

class RuleLifecycleListener {
 public:
  RuleLifecycleListener(std::string mq_url, std::string mq_exchange, std::string sensor_ref,
                        std::shared_ptr<ApiClient> api_client,
                        std::shared_ptr<TimerManager> timer_manager);

  // Sets up, synchronises and consumes until the delivery stream ends (success) or a set-up
  // step fails (the error).
  asio::awaitable<Result<void>> start();

  // Ends the consume loop: the consumer is cancelled, so deliveries still queued stay with the
  // broker for the next consumer. Safe from any thread, before or during start().
  void request_stop();

 private:
  asio::awaitable<Result<void>> set_up(amqp::Connection& connection, const std::string& queue);
  asio::awaitable<void> synchronise();
  asio::awaitable<Result<void>> start_consumer(amqp::Connection& connection,
                                               const std::string& queue);
  asio::awaitable<void> consume(amqp::Connection& connection);
  bool stopping();

  const std::string mq_url_;
  const std::string mq_exchange_;
  const std::string sensor_ref_;
  const std::shared_ptr<ApiClient> api_client_;
  const std::shared_ptr<TimerManager> timer_manager_;
  // A stop may be asked for from another thread at any point of start().
  std::mutex stop_mutex_;
  bool stop_requested_ = false;
  std::optional<amqp::CancelHandle> cancel_;
};

}  // namespace ondrel
