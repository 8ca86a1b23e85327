// Process entry: builds the runtime, then runs the main flow on the first thread and turns its
// outcome into the exit status.
#include <asio/awaitable.hpp>
#include <csignal>
#include <iostream>

#include "api_client.hpp"
#include "cli.hpp"
#include "config.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/task_group.hpp"
#include "platform/url_redact.hpp"
#include "timer_manager.hpp"

namespace ondrel {
namespace {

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
  std::shared_ptr<TimerManager> timer_manager;
};

// The service's work once its parts are built; for now it ends once the timer manager runs.
asio::awaitable<Result<void>> serve(Parts& parts, Runtime& runtime) {
  log::info("Verifying API connectivity...");
  if (Result<void> health = co_await parts.api_client->health_check(); !health) {
    co_return fail("Failed to connect to Ondrel API", std::move(health.error()));
  }
  log::info("API connectivity verified");

  Result<std::shared_ptr<TimerManager>> timer_manager =
      TimerManager::create(parts.api_client, runtime.workers().get_executor(), system_clock());
  if (!timer_manager) {
    co_return fail("Failed to initialize timer manager", std::move(timer_manager.error()));
  }
  parts.timer_manager = std::move(*timer_manager);
  log::info("Timer manager initialized");
  co_return Result<void>();
}

// The composition root: builds the long-lived parts, runs the service, and whatever its
// outcome takes them down in one order: the background tasks stop and are awaited, then the
// HTTP engine stops, so nothing is left in flight when the runtime's loops end.
asio::awaitable<Result<void>> run(const SensorConfig& config, Runtime& runtime) {
  Result<std::shared_ptr<http::Engine>> engine = http::Engine::create();
  if (!engine) {
    fatal_stop("Failed to build HTTP client: " + engine.error().message());
  }
  Parts parts;
  parts.api_client =
      std::make_shared<ApiClient>(config.api_url, config.api_token, *engine, system_clock());
  TaskGroup tasks(runtime.workers().get_executor());

  Result<void> outcome = co_await serve(parts, runtime);

  tasks.stop();
  co_await tasks.wait();
  if (parts.timer_manager) {
    co_await parts.timer_manager->close();
  }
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
  if (Result<void> valid = validate(*config); !valid) {
    co_return valid;
  }
  log::info("Configuration loaded successfully: sensor_ref={}, api_url={}", config->sensor_ref,
            redact_userinfo(config->api_url));
  co_return co_await run(*config, runtime);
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
