// Starts and stops through the timer manager at a steady number of live timers: the cost of
// one operation and the heap in use, per block of operations, should stay flat from the first
// block to the last. The manual clock never advances, so no timer fires and no request is made.
#include <fmt/format.h>
#include <malloc.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>

#include "api/client.hpp"
#include "platform/log.hpp"
#include "platform/runtime/manual_clock.hpp"
#include "timers/manager.hpp"

namespace {

using namespace ondrel;

std::size_t heap_in_use() {
  return mallinfo2().uordblks;
}

TimerConfig every(std::uint64_t seconds) {
  return Interval{.interval = seconds, .unit = TimeUnit::Seconds};
}

asio::awaitable<void> churn(TimerManager& timers, std::int64_t live, std::int64_t operations,
                            std::int64_t block) {
  for (std::int64_t rule = 0; rule < live; ++rule) {
    (void)co_await timers.start_timer(rule, every(60 + rule % 7));
  }
  std::mt19937_64 random(7);
  std::uniform_int_distribution<std::int64_t> pick(0, live - 1);
  fmt::print("{:>12} {:>14} {:>16} {:>12}\n", "operations", "ns per op", "heap in use (MiB)",
             "live timers");
  auto started = std::chrono::steady_clock::now();
  std::int64_t rule = 0;
  for (std::int64_t done = 1; done <= operations; ++done) {
    // A stop, then a start of the same rule, so the number of live timers stays put.
    if (done % 2 == 1) {
      rule = pick(random);
      co_await timers.stop_timer(rule);
    } else {
      (void)co_await timers.start_timer(rule, every(60 + done % 7));
    }
    if (done % block == 0) {
      const auto now = std::chrono::steady_clock::now();
      const double ns = std::chrono::duration<double, std::nano>(now - started).count() /
                        static_cast<double>(block);
      fmt::print("{:>12} {:>14.0f} {:>16.1f} {:>12}\n", done, ns,
                 static_cast<double>(heap_in_use()) / (1 << 20), timers.timer_count());
      started = std::chrono::steady_clock::now();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t live = argc > 1 ? std::atoll(argv[1]) : 10'000;
  const std::int64_t operations = argc > 2 ? std::atoll(argv[2]) : 1'000'000;
  // The manager's INFO lines per start would measure the log, not the manager.
  log::install(log::Level::Warn);
  asio::thread_pool pool(2);
  auto clock = std::make_shared<ManualClock>();
  auto api = ApiClient::create("http://127.0.0.1:9", "token", http::Options{}).value();
  auto timers = TimerManager::create(api, pool.get_executor(), clock).value();
  asio::co_spawn(pool, churn(*timers, live, operations, operations / 10), asio::use_future).get();
  asio::co_spawn(pool, timers->close(), asio::use_future).get();
  pool.join();
  return 0;
}
