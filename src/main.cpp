// Process entry: builds the runtime, then runs the main flow on the first thread and turns its
// outcome into the exit status.
#include <algorithm>
#include <asio/awaitable.hpp>
#include <chrono>
#include <csignal>
#include <iostream>

#include <asio/experimental/as_tuple.hpp>
#include <asio/signal_set.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "api/client.hpp"
#include "api/kept_token.hpp"
#include "api/token_refresh.hpp"
#include "lease/activity.hpp"
#include "lease/keeper.hpp"
#include "lease/shard_count.hpp"
#include "lifecycle/listener.hpp"
#include "ops/operations.hpp"
#include "platform/error.hpp"
#include "platform/http/engine.hpp"
#include "platform/log.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task_group.hpp"
#include "platform/runtime/wakeup.hpp"
#include "platform/url_redact.hpp"
#include "service/cli.hpp"
#include "service/config.hpp"
#include "service/settings.hpp"
#include "timers/config.hpp"
#include "timers/manager.hpp"

namespace ondrel {
namespace {

// The refresher's task holds it.
asio::awaitable<Result<void>> run_refresher(std::shared_ptr<TokenRefreshManager> refresher) {
  co_return co_await refresher->run();
}

// The lease's task holds it.
asio::awaitable<Result<void>> run_lease(std::shared_ptr<LeaseKeeper> lease) {
  co_await lease->run();
  co_return Result<void>();
}

asio::awaitable<Result<void>> run_shard_count(std::shared_ptr<ShardCountCheck> check) {
  co_await check->run();
  co_return Result<void>();
}

Result<SensorConfig> load_config(const Args& args) {
  if (args.stdin_config) {
    log::info("Reading configuration from stdin");
    return load_from_stdin();
  }
  log::info("Reading configuration from environment variables");
  return load_from_env();
}

// What the running service is made of. Shared parts live until run() has taken everything
// down, so no task can outlive what it uses.
struct Parts {
  std::shared_ptr<ApiClient> api_client;
  // With a state folder only.
  std::shared_ptr<const KeptToken> kept_token;
  std::shared_ptr<TimerManager> timer_manager;
  std::shared_ptr<RuleLifecycleListener> listener;
  // In a group only.
  std::shared_ptr<Activity> activity;
  std::shared_ptr<LeaseKeeper> lease;
  std::shared_ptr<ShardCountCheck> shard_count;
};

// Waits for the interrupt and ends the listener, wherever it is, so that Ctrl-C stops the
// service; the timers are shut down once the listener has stopped consuming, so no message is
// handled against timers already gone. `done` is told when the task ends, however it ends.
asio::awaitable<Result<void>> watch_interrupt(asio::signal_set& signals, const Parts& parts,
                                              std::shared_ptr<Wakeup<bool>> done,
                                              Operations& operations) {
  struct TellDone {
    std::shared_ptr<Wakeup<bool>> done;
    ~TellDone() { done->deliver(true); }
  } tell_done{std::move(done)};
  auto [error, signal] =
      co_await signals.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (error) {
    co_return Result<void>();  // stopped with the service
  }
  log::info("Shutdown signal received");
  operations.stopping();
  // The lease goes first, so a standby takes the shard over while this instance drains.
  if (parts.lease) {
    parts.lease->request_stop();
    parts.shard_count->request_stop();
  }
  parts.listener->request_stop();
  co_return Result<void>();
}

// Steps from the health check to the end of the listener and the drain after it.
ListenerOptions listener_options(const ServiceSettings& settings, const Operations& operations) {
  ListenerOptions options;
  options.status = operations.status();
  options.metrics = operations.metrics();
  options.heartbeat = settings.mq_heartbeat;
  options.resync_interval = settings.resync_interval;
  options.ca_file = settings.mq_ca_file;
  options.cert_file = settings.mq_cert_file;
  options.key_file = settings.mq_key_file;
  options.trigger_types = settings.trigger_types;
  options.shard = settings.shard;
  return options;
}

// The lease's connection is made as the listener's is (same trust and heartbeat), with
// shorter bounds: a try that hangs (a broker cut off mid-handshake) holds up the next, so each
// is bounded by two heartbeats, as a live broker answers well within that, but never below
// 5 s or above the listener's 30 s.
LeaseOptions lease_options(const ServiceSettings& settings, const RuleLifecycleListener& listener,
                           const Operations& operations) {
  LeaseOptions options;
  options.group = settings.group;
  options.shard = settings.shard;
  options.connect = listener.connect_options();
  const std::chrono::milliseconds bound = std::clamp<std::chrono::milliseconds>(
      2 * settings.mq_heartbeat, std::chrono::seconds(5), std::chrono::seconds(30));
  options.connect.timeout = bound;
  options.connect.call_timeout = bound;
  options.status = operations.status();
  return options;
}

// In a group the firings create events only while the lease is held and the broker heard
// from within one heartbeat interval (the one agreed on the lease's connection, which the
// keeper gives the activity; the configured one bounds a stop of the process until then);
// the broker, for its part, gives up on a silent connection only after missing two of our
// heartbeats, so the holder stops first.
std::shared_ptr<Activity> group_activity(const ServiceSettings& settings) {
  if (settings.group.empty()) {
    return nullptr;
  }
  return std::make_shared<Activity>(system_clock(), settings.mq_heartbeat);
}

// The group's count is checked on the lease's strand, with the lease's connection settings; a
// refusal gives up a held lease, and until the count is accepted the keeper does not compete.
// Parts outlive the lease's tasks, so the refusal may reach the keeper through them.
std::shared_ptr<ShardCountCheck> shard_count_check(const SensorConfig& config,
                                                   const LeaseOptions& lease, const Parts& parts) {
  return std::make_shared<ShardCountCheck>(
      config.mq_url, ShardCountOptions{.group = lease.group,
                                       .count = lease.shard.count,
                                       .connect = lease.connect,
                                       .status = lease.status,
                                       .refused = [&parts] { parts.lease->give_up(); }});
}

// Competes for the lease beside the listener; each win has the listener bring the timers in
// line, as the previous holder may have seen messages this one missed.
void start_lease(const SensorConfig& config, const ServiceSettings& settings, Parts& parts,
                 TaskGroup& lease_tasks, const Operations& operations) {
  if (!parts.activity) {
    return;
  }
  std::weak_ptr<RuleLifecycleListener> listener = parts.listener;
  LeaseOptions options = lease_options(settings, *parts.listener, operations);
  parts.shard_count = shard_count_check(config, options, parts);
  options.may_compete = [check = std::weak_ptr(parts.shard_count)] {
    auto alive = check.lock();
    return alive && alive->standing() == CountStanding::accepted;
  };
  parts.lease = std::make_shared<LeaseKeeper>(config.mq_url, std::move(options), parts.activity,
                                              [listener, timers = parts.timer_manager] {
                                                timers->arm_catch_up();
                                                if (auto alive = listener.lock()) {
                                                  alive->request_resync();
                                                }
                                              });
  log::info("Competing for the lease '{}' of group '{}'",
            lease_queue_name(settings.group, settings.shard), settings.group);
  lease_tasks.spawn("shard count", run_shard_count(parts.shard_count));
  lease_tasks.spawn("lease", run_lease(parts.lease));
}

asio::awaitable<Result<void>> serve(const SensorConfig& config, const ServiceSettings& settings,
                                    Parts& parts, asio::signal_set& signals, TaskGroup& tasks,
                                    TaskGroup& lease_tasks, Runtime& runtime,
                                    Operations& operations) {
  log::info("Verifying API connectivity...");
  if (Result<void> health = co_await parts.api_client->health_check(); !health) {
    co_return fail("Failed to connect to Ondrel API", std::move(health.error()));
  }
  log::info("API connectivity verified");

  parts.activity = group_activity(settings);
  Result<std::shared_ptr<TimerManager>> timer_manager =
      TimerManager::create(parts.api_client, runtime.workers().get_executor(), system_clock(),
                           operations.metrics(), parts.activity);
  if (!timer_manager) {
    co_return fail("Failed to initialize timer manager", std::move(timer_manager.error()));
  }
  parts.timer_manager = std::move(*timer_manager);
  parts.timer_manager->set_catch_up_window(settings.catch_up_window);
  // A lone instance catches up once its first listing has started the timers; in a group,
  // each won lease does.
  if (!parts.activity) {
    parts.timer_manager->arm_catch_up();
  }
  parts.timer_manager->set_interval_grid(settings.interval_grid);
  operations.watch(parts.timer_manager);
  log::info("Timer manager initialized");
  if (settings.interval_grid == IntervalGrid::Epoch) {
    log::info("Interval timers are due on the epoch grid, each at its rule's phase");
  }

  parts.listener = std::make_shared<RuleLifecycleListener>(
      config.mq_url, config.mq_exchange, config.sensor_ref, parts.api_client, parts.timer_manager,
      listener_options(settings, operations));
  log::info("Rule lifecycle listener initialized");
  start_lease(config, settings, parts, lease_tasks, operations);

  auto refresher = std::make_shared<TokenRefreshManager>(parts.api_client, 0.8, system_clock(),
                                                         operations.metrics(), parts.kept_token);
  tasks.spawn("token refresh", run_refresher(std::move(refresher)));
  log::info("Token refresh manager started (will refresh at 80% of TTL)");

  auto signal_done = Wakeup<bool>::make(co_await asio::this_coro::executor);
  if (std::error_code error; signals.add(SIGINT, error), error) {
    log::error("Failed to listen for shutdown signal: {}", error.message());
    signal_done->deliver(true);
  } else {
    tasks.spawn("shutdown signal", watch_interrupt(signals, parts, signal_done, operations));
  }

  log::info("Starting rule lifecycle listener...");
  if (Result<void> listened = co_await parts.listener->start(); !listened) {
    log::error("Rule lifecycle listener error: {}", listened.error().message());
    co_return listened;
  }
  log::info("Rule lifecycle listener stopped gracefully");
  co_await signal_done->wait();
  co_await parts.timer_manager->shutdown();
  log::info("Timer sensor has shut down gracefully");
  co_return Result<void>();
}

// The composition root: builds the long-lived parts, runs the service, and whatever its
// outcome takes them down in one order: the background tasks stop and are awaited, the
// scheduler's firings end, then the HTTP engine stops, so nothing is left in flight when the
// runtime's loops end. The main loop's pulse runs on the main loop itself, where the listener
// consumes, so that a stuck listener stops it.
asio::awaitable<Result<void>> run(const SensorConfig& config, const ServiceSettings& settings,
                                  Runtime& runtime, Operations& operations) {
  Result<std::shared_ptr<http::Engine>> engine =
      http::Engine::create(http::Options{.ca_file = settings.api_ca_file});
  if (!engine) {
    fatal_stop("Failed to build HTTP client: " + engine.error().message());
  }
  Parts parts;
  std::string token = config.api_token;
  if (!settings.state_dir.empty()) {
    parts.kept_token = std::make_shared<const KeptToken>(settings.state_dir);
    token = choose_start_token(std::move(token), *parts.kept_token, *system_clock());
  }
  parts.api_client = std::make_shared<ApiClient>(config.api_url, std::move(token), *engine,
                                                 system_clock(), operations.metrics());
  operations.watch(parts.api_client);
  // Once registered, the interrupt stays ours until the process ends, so a second one during
  // the drain does not kill the service half-way.
  asio::signal_set signals(runtime.workers().get_executor());
  TaskGroup tasks(runtime.workers().get_executor());
  TaskGroup main_loop_tasks(runtime.main_loop().get_executor());
  main_loop_tasks.spawn("main loop pulse", operations.keep_pulse());
  // The lease's connection lives on a strand of the workers, not on the main loop: a long
  // listing there must not keep it from hearing the broker, or the holder would stop
  // creating events, and the broker give its lease away, while it is merely busy.
  TaskGroup lease_tasks(asio::make_strand(runtime.workers().get_executor()));

  Result<void> outcome =
      co_await serve(config, settings, parts, signals, tasks, lease_tasks, runtime, operations);

  tasks.stop();
  main_loop_tasks.stop();
  lease_tasks.stop();
  co_await tasks.wait();
  co_await main_loop_tasks.wait();
  co_await lease_tasks.wait();
  if (parts.timer_manager) {
    co_await parts.timer_manager->close();
  }
  (*engine)->stop();
  co_return outcome;
}

asio::awaitable<Result<void>> main_flow(Args args, Runtime& runtime) {
  if (!install_log(args)) {
    fatal_stop("Unable to install global subscriber");
  }
  log::info("Starting Ondrel Timer Sensor");
  log::info("Version: {}", ONDREL_VERSION);
  Result<SensorConfig> config = load_config(args);
  if (!config) {
    co_return std::unexpected(std::move(config.error()));
  }
  if (Result<void> valid =
          validate(*config, args.stdin_config ? ConfigSource::json : ConfigSource::environment);
      !valid) {
    co_return valid;
  }
  Result<ServiceSettings> settings =
      load_settings_from_env({.all = TIMER_TRIGGERS, .by_default = INTERVAL_TRIGGER});
  if (!settings) {
    co_return std::unexpected(std::move(settings.error()));
  }
  log::info("Configuration loaded successfully: sensor_ref={}, api_url={}", config->sensor_ref,
            redact_userinfo(config->api_url));
  Result<std::unique_ptr<Operations>> operations =
      Operations::start(settings->metrics_address, system_clock());
  if (!operations) {
    co_return std::unexpected(std::move(operations.error()));
  }
  co_return co_await run(*config, *settings, runtime, **operations);
}

}  // namespace
}  // namespace ondrel

int main(int argc, char** argv) {
  using namespace ondrel;
  // A closed standard output must not kill the process; the log reports failed writes itself.
  std::signal(SIGPIPE, SIG_IGN);
  // The first thread is thread 1 in log lines, whatever thread logs first.
  log::thread_number();

  auto parsed = parse_args(argc, argv, std::cout, std::cerr);
  if (const int* status = std::get_if<int>(&parsed)) {
    std::cout.flush();
    return *status;
  }

  Result<std::unique_ptr<Runtime>> runtime = Runtime::create();
  if (!runtime) {
    fatal_stop("Failed building the Runtime: " + runtime.error().message());
  }
  const Result<void> outcome =
      (*runtime)->block_on(main_flow(std::get<Args>(std::move(parsed)), **runtime));
  if (!outcome) {
    std::cerr << outcome.error().report() << std::flush;
    return 1;
  }
  return 0;
}
