// Process entry: builds the runtime, then runs the main flow on the first thread and turns its
// outcome into the exit status.
#include <asio/awaitable.hpp>
#include <csignal>
#include <iostream>

#include "api_client.hpp"
#include "cli.hpp"
#include "config.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/url_redact.hpp"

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

// The run phase after the configuration is valid; for now it ends once the platform API has
// answered its health check.
asio::awaitable<Result<void>> run(const SensorConfig& config) {
  const std::shared_ptr<ApiClient> api_client = ApiClient::create(config.api_url, config.api_token);
  log::info("Verifying API connectivity...");
  // Awaited outside the condition: g++ 12 miscompiles a co_await inside an if.
  Result<void> health = co_await api_client->health_check();
  if (!health) {
    co_return fail("Failed to connect to Ondrel API", std::move(health.error()));
  }
  log::info("API connectivity verified");
  co_return Result<void>();
}

asio::awaitable<Result<void>> main_flow(Args args) {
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
  // Awaited into a named result: g++ 12 miscompiles `co_return co_await ...`.
  Result<void> outcome = co_await run(*config);
  co_return outcome;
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
  const Result<void> outcome = (*runtime)->block_on(main_flow(std::get<Args>(std::move(parsed))));
  if (!outcome) {
    std::cerr << outcome.error().report() << std::flush;
    return 1;
  }
  return 0;
}
