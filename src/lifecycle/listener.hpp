#pragma once

// The rule lifecycle (lifecycle/): the broker set-up and consume loop with its reconnection
// (listener), its decisions about listings (sync_machine), the handling of one delivery
// (delivery), bringing the timers in line with the platform's listing (resync) and the start of
// a rule's timer (timer_start). It drives timers/ and reads through api/ and rules/.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "lifecycle/sync_machine.hpp"
#include "metrics/metrics.hpp"
#include "metrics/status.hpp"
#include "platform/amqp/connection.hpp"
#include "platform/amqp/endpoints.hpp"
#include "platform/error.hpp"
#include "platform/runtime/backoff.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/stop_request.hpp"
#include "platform/runtime/wakeup.hpp"
#include "rules/shard.hpp"
#include "timers/config.hpp"
#include "timers/manager.hpp"

// Keeps the timers in step with the platform's rules: sets up the sensor's durable queue on
// the broker, starts the timers of the rules that exist, then handles the rule lifecycle
// messages one at a time, acknowledging each. A connection lost after that is made again, and
// the timers are then brought in line with the platform's listing, since messages published
// while the queue or the exchange was missing are gone. Every connection, the first and each
// later one, is set up, listed and consumed from the same way; a listing never undoes a
// message handled after it was asked for (see SyncMachine).
namespace ondrel {

inline constexpr std::string_view CONSUMER_TAG = "sensor-timer-consumer";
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
  // Which listing pass this is, for its log lines alone: the first connection's names each
  // listing and its count; the others sum up what they changed.
  enum class Pass { initial, reconnected, consuming };

  bool stopping();

  // The one way to a consuming connection, for the first connection and every later one:
  // connect, set up, list, consume.
  asio::awaitable<Result<amqp::Connection>> connect_and_sync(Pass pass);
  // The connection of that path: at the start every address once, from this instance's own
  // starting point, until one answers; later the current address alone, as reconnect() goes
  // round the list.
  asio::awaitable<Result<amqp::Connection>> connect(Pass pass);
  asio::awaitable<Result<void>> set_up(amqp::Connection& connection);
  asio::awaitable<Result<void>> start_consumer(amqp::Connection& connection);
  // Lists every trigger type and brings the timers in line, as SyncMachine decides.
  asio::awaitable<void> synchronise(Pass pass);
  void log_listing_failure(Pass pass, const Error& failure,
                           std::optional<std::chrono::milliseconds> retry);
  // Consumes until the stream ends, with the periodic and retried listings beside it; gives
  // the reason when the connection was lost, nothing when the end was asked for.
  asio::awaitable<std::optional<std::string>> run_session(amqp::Connection& connection);
  asio::awaitable<std::optional<std::string>> consume(amqp::Connection& connection);
  asio::awaitable<void> maintain();
  // Until `wait` has passed or a resynchronisation is asked for; false when the session ended
  // meanwhile.
  asio::awaitable<bool> await_pass(std::chrono::milliseconds wait);
  // Hands the asks made from other threads to the machine.
  void take_asks();
  // A consuming connection again, or nothing once a stop is asked for.
  asio::awaitable<std::optional<amqp::Connection>> reconnect();
  asio::awaitable<void> finish(amqp::Connection& connection);

  const std::string mq_url_;
  // The broker's addresses in `mq_url_`, and the one to connect to; touched by start() alone.
  amqp::Endpoints endpoints_;
  const std::string mq_exchange_;
  const std::string sensor_ref_;
  const std::string queue_;
  const std::shared_ptr<ApiClient> api_client_;
  const std::shared_ptr<TimerManager> timer_manager_;
  const ListenerOptions options_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<ServiceStatus> status_;
  // Touched only by start()'s coroutines, which run on one thread: the consume loop and the
  // listings beside it take turns at their waits.
  SyncMachine sync_;
  // A stop may be asked for from another thread at any point of start().
  StopRequest stop_;
  // Guards the consumer's cancel handle and the asks from other threads.
  std::mutex mutex_;
  std::optional<amqp::CancelHandle> cancel_;
  // A resynchronisation was asked for and not yet handed to `sync_`; `maintain` waits on
  // `asked_` to hear of the next one.
  bool resync_requested_ = false;
  std::shared_ptr<Wakeup<bool>> asked_;
};

}  // namespace ondrel
