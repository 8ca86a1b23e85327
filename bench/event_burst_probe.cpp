// What the service's timers ask of the API client when many rules are due on the same second:
// COUNT event creations started at once from a worker pool, a new round every second whether
// the last one has finished or not. With --in-flight N the round goes through N lanes of one
// creation after another instead, as an engine that admits only N requests at a time would.
// Prints per round how many creations completed within its second and when the last did, then
// the failures by error chain.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/client.hpp"
#include "platform/http/message.hpp"
#include "standin_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
  std::string standin = ONDREL_STANDIN_PATH;
  int count = 10000;
  int rounds = 5;
  int in_flight = 0;  // 0: the whole round at once
  int settle_ms = 30000;
};

struct Round {
  Clock::time_point start;
  std::atomic<int> done{0};
  std::atomic<long long> last_ns{0};
};

class Failures {
 public:
  void add(const ondrel::Error& error) {
    std::string chain = error.message();
    for (const ondrel::Error* cause = error.cause(); cause != nullptr; cause = cause->cause()) {
      chain += " <- " + cause->message();
    }
    std::lock_guard lock(mutex_);
    ++counts_[chain];
  }

  void print() const {
    std::lock_guard lock(mutex_);
    for (const auto& [chain, count] : counts_) {
      fmt::print("  {:>7} x {}\n", count, chain);
    }
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> counts_;
};

asio::awaitable<void> lane(ondrel::ApiClient& client, Round& round, int first, int step, int count,
                           Failures& failures) {
  for (int index = first; index < count; index += step) {
    ondrel::json::Value payload = {{"execution_count", 1}, {"type", "interval"}};
    ondrel::CreateEventRequest request("core.intervaltimer", std::move(payload), std::nullopt,
                                       fmt::format("rule_{}", index + 1));
    auto id = co_await client.create_event(std::move(request));
    if (!id) {
      failures.add(id.error());
    }
    round.last_ns = (Clock::now() - round.start).count();
    ++round.done;
  }
}

int run(const Settings& settings) {
  StandinProcess standin(settings.standin, 0);
  auto client = ondrel::ApiClient::create(standin.base_url(), "a.b.c", ondrel::http::Options{});
  if (!client) {
    fmt::print(stderr, "{}\n", client.error().message());
    return 1;
  }
  asio::io_context workers;
  auto work = asio::make_work_guard(workers);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
    threads.emplace_back([&] { workers.run(); });
  }
  Failures failures;
  std::vector<std::unique_ptr<Round>> rounds;
  const int lanes = settings.in_flight > 0 ? settings.in_flight : settings.count;
  for (int number = 0; number < settings.rounds; ++number) {
    auto& round = *rounds.emplace_back(std::make_unique<Round>());
    round.start = Clock::now();
    for (int first = 0; first < lanes; ++first) {
      asio::co_spawn(workers, lane(**client, round, first, lanes, settings.count, failures),
                     asio::detached);
    }
    std::this_thread::sleep_until(round.start + std::chrono::seconds(1));
    fmt::print("round {}: {} of {} completed within its second\n", number, round.done.load(),
               settings.count);
    std::fflush(stdout);
  }
  const auto settle_until = Clock::now() + std::chrono::milliseconds(settings.settle_ms);
  for (auto& round : rounds) {
    while (round->done < settings.count && Clock::now() < settle_until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  for (std::size_t number = 0; number < rounds.size(); ++number) {
    const Round& round = *rounds[number];
    fmt::print("round {}: {} completed, the last {:.3f} s after the round began\n", number,
               round.done.load(), static_cast<double>(round.last_ns.load()) / 1e9);
  }
  fmt::print("failures:\n");
  failures.print();
  std::fflush(stdout);
  // Creations still in flight end with the engine; the process ends without waiting for them.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Rounds of event creations started at once, as timers due together start them");
  Settings settings;
  app.add_option("--standin", settings.standin, "Path of the platform-standin program");
  app.add_option("--count", settings.count, "Creations per round")->capture_default_str();
  app.add_option("--rounds", settings.rounds, "Rounds, one a second")->capture_default_str();
  app.add_option("--in-flight", settings.in_flight,
                 "Creations in flight at most; 0: every creation of a round at once")
      ->capture_default_str();
  app.add_option("--settle-ms", settings.settle_ms, "Longest wait for the rounds to complete")
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error);
  }
  try {
    return run(settings);
  } catch (const std::exception& error) {
    fmt::print(stderr, "event_burst_probe: {}\n", error.what());
    return 1;
  }
}
