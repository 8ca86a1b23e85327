#pragma once

// The rule lifecycle (lifecycle/): the broker set-up and consume loop with its reconnection
// (listener), the handling of one delivery (delivery), bringing the timers in line with the
// platform's listing (resync) and the start of a rule's timer (timer_start). It drives
// timers/ and reads through api/ and rules/.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "metrics/metrics.hpp"
#include "metrics/status.hpp"
#include "platform/amqp/connection.hpp"
#include "platform/error.hpp"
#include "platform/json/read.hpp"
#include "platform/runtime/backoff.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/stop_request.hpp"
#include "platform/runtime/wakeup.hpp"
#include "rules/records.hpp"
#include "rules/shard.hpp"
#include "timers/config.hpp"
#include "timers/manager.hpp"
#include "timers/reconcile.hpp"

// Keeps the timers in step with the platform's rules: sets up the sensor's durable queue on
// the broker, starts the timers of the rules that exist, then handles the rule lifecycle
// messages one at a time, acknowledging each. A connection lost after that is made again, and
// the timers are then brought in line with the platform's listing, since messages published
// while the queue or the exchange was missing are gone.
namespace ondrel {

inline constexpr std::string_view CONSUMER_TAG = "sensor-timer-consumer";
// Lifecycle messages of this trigger type pass the filter whatever types the service runs; the
// timer configuration then refuses it as no kind of timer.
inline constexpr std::string_view PASSED_TRIGGER = "core.timer";
inline constexpr std::string_view ROUTING_KEYS[] = {"rule.created", "rule.enabled", "rule.disabled",
                                                    "rule.deleted"};
// Real lifecycle messages are a few hundred bytes; a larger body is acknowledged unread.
inline constexpr std::size_t MAX_MESSAGE_BYTES = std::size_t(1) << 20;

struct ListenerOptions {
  // The timer trigger types whose rules are listed, one listing per type in this order, and
  // whose lifecycle messages are acted on.
  std::vector<std::string> trigger_types{std::string(INTERVAL_TRIGGER)};
  // The share of the rules this instance runs: listings and lifecycle messages alike.
  Shard shard;
  // Asked of the broker; a frozen broker is noticed within two.
  std::chrono::seconds heartbeat{30};
  // How often the timers are brought in line with the listing while connected; zero: never.
  std::chrono::seconds resync_interval{0};
  // The broker's trust (empty: the system store) and an optional client certificate.
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  // The longest any broker call may take.
  std::chrono::milliseconds call_timeout{std::chrono::seconds(30)};
  // At a stop: the longest wait for the broker to confirm the cancel, then the close.
  std::chrono::milliseconds stop_wait{std::chrono::seconds(2)};
  BackoffPolicy reconnect{std::chrono::seconds(1), std::chrono::seconds(30), 0.2};
  BackoffPolicy listing{std::chrono::seconds(5), std::chrono::seconds(60), 0.2};
  // Reconnection attempts are logged at WARN for this long, then at ERROR.
  std::chrono::seconds quiet_reconnection{std::chrono::minutes(5)};
  // Told where the listener stands (none: a status of its own that nobody reads), and
  // counting the lifecycle messages (none: not counted).
  std::shared_ptr<ServiceStatus> status;
  std::shared_ptr<SensorMetrics> metrics;
};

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
// every outcome is logged (and counted, given metrics) and the delivery is acknowledged
// whatever it held. Events of a trigger type neither among `trigger_types` nor PASSED_TRIGGER
// are ignored, and so are those of rules outside `shard`.
asio::awaitable<void> process_delivery(TimerManager& timers, std::string_view body,
                                       std::span<const std::string> trigger_types,
                                       SensorMetrics* metrics = nullptr, const Shard& shard = {});

// Keeps the rules of `shard` alone.
void keep_shard(std::vector<Rule>& rules, const Shard& shard);

// The rules of one trigger type, as the platform lists them.
struct Listing {
  std::string trigger_type;
  std::vector<Rule> rules;
};

// Starts the timers of the enabled rules of a listing taken at start, when none run yet.
// Stops early, without a word per rule, once `stopping` says so or the manager shuts down.
asio::awaitable<void> start_listed_timers(TimerManager& timers, Listing listing,
                                          const std::function<bool()>& stopping);

// Brings the running timers in line with the listings of the types the service runs: starts,
// restarts and stops what differs and leaves the rest alone. A rule whose parameters cannot be
// read keeps what it runs, and so do the timers of the `unlisted` types, whose listing failed.
// A rule listed under two types takes the later listing.
asio::awaitable<ReconcileSummary> reconcile_with_listings(TimerManager& timers,
                                                          std::vector<Listing> listings,
                                                          std::span<const std::string> unlisted,
                                                          const std::function<bool()>& stopping);

class RuleLifecycleListener {
 public:
  RuleLifecycleListener(std::string mq_url, std::string mq_exchange, std::string sensor_ref,
                        std::shared_ptr<ApiClient> api_client,
                        std::shared_ptr<TimerManager> timer_manager, ListenerOptions options = {},
                        std::shared_ptr<Clock> clock = system_clock());

  // Sets up, synchronises and consumes, reconnecting whenever the connection is lost, until a
  // stop is asked for (success) or a step of the first set-up fails (the error).
  asio::awaitable<Result<void>> start();

  // Ends start() promptly wherever it is: a step under way is abandoned, the consumer is
  // cancelled (deliveries not yet acknowledged stay with the broker) and the connection is
  // closed, each confirmation awaited for at most `stop_wait`. Safe from any thread, before
  // or during start().
  void request_stop();

  // How the listener connects to the broker: trust, heartbeat and bounds; for other
  // connections of the service to the same broker to be made alike.
  amqp::ConnectOptions connect_options() const;

  // Brings the timers in line with the listing soon, as when the connection was made again;
  // for a standby that has just become the active instance. Safe from any thread.
  void request_resync();

 private:
  bool stopping();

  asio::awaitable<Result<amqp::Connection>> open();
  asio::awaitable<Result<void>> set_up(amqp::Connection& connection);
  asio::awaitable<Result<void>> start_consumer(amqp::Connection& connection);
  asio::awaitable<bool> initial_sync();
  asio::awaitable<Result<void>> resynchronise();
  // Consumes until the stream ends, with the periodic and retried listings beside it; gives
  // the reason when the connection was lost, nothing when the end was asked for.
  asio::awaitable<std::optional<std::string>> run_session(amqp::Connection& connection);
  asio::awaitable<std::optional<std::string>> consume(amqp::Connection& connection);
  asio::awaitable<void> maintain();
  asio::awaitable<bool> await_pass(std::chrono::milliseconds wait);
  bool take_resync_request();
  // A consuming connection again, or nothing once a stop is asked for.
  asio::awaitable<std::optional<amqp::Connection>> reconnect();
  asio::awaitable<Result<amqp::Connection>> reconnect_once();
  asio::awaitable<void> finish(amqp::Connection& connection);

  const std::string mq_url_;
  const std::string mq_exchange_;
  const std::string sensor_ref_;
  const std::string queue_;
  const std::shared_ptr<ApiClient> api_client_;
  const std::shared_ptr<TimerManager> timer_manager_;
  const ListenerOptions options_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<ServiceStatus> status_;
  // The initial listing failed, or the one after a reconnection: retried with back-off.
  bool listing_pending_ = false;
  // A stop may be asked for from another thread at any point of start().
  StopRequest stop_;
  // Guards the consumer's cancel handle and the resynchronisation asked for.
  std::mutex mutex_;
  std::optional<amqp::CancelHandle> cancel_;
  // A resynchronisation was asked for; `maintain` waits on `resync_` to hear of the next one.
  bool resync_requested_ = false;
  std::shared_ptr<Wakeup<bool>> resync_;
};

}  // namespace ondrel
