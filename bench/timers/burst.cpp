#include "burst.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <chrono>

namespace timerbench {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Shared by the senders, which all run on the main loop's one thread.
struct BurstState {
  std::int64_t left = 0;
  std::int64_t failed = 0;
  SteadyClock::time_point last_done;
};

// The body a firing sends, under an instance name that no timer's rule has, so the record's
// reader leaves these out; like a firing's, its Idempotency-Key is new to the stand-in.
ondrel::CreateEventRequest burst_request() {
  static std::atomic<std::uint64_t> sent = 0;
  ondrel::json::Value payload = {{"execution_count", 1},
                                 {"fired_at", "2025-01-01T00:00:00+00:00"},
                                 {"interval_seconds", 1},
                                 {"sensor_ref", "core.interval_timer_sensor"},
                                 {"type", "interval"}};
  ondrel::CreateEventRequest request("core.intervaltimer", std::move(payload), std::nullopt,
                                     "burst");
  request.idempotency_key = fmt::format(R"("burst:{}:{}")", ::getpid(), ++sent);
  return request;
}

asio::awaitable<void> keep_creating(ondrel::ApiClient& client, BurstState& state) {
  while (state.left > 0) {
    --state.left;
    const auto id = co_await client.create_event(burst_request());
    if (!id) {
      ++state.failed;
    }
    state.last_done = SteadyClock::now();
  }
}

// Returns at once; the senders keep the main loop, and so block_on, busy until they end.
asio::awaitable<void> launch(ondrel::ApiClient& client, BurstState& state, std::int64_t in_flight) {
  const auto executor = co_await asio::this_coro::executor;
  for (std::int64_t i = 0; i < in_flight; ++i) {
    asio::co_spawn(executor, keep_creating(client, state), asio::detached);
  }
}

}  // namespace

Burst measure_burst(ondrel::Runtime& runtime, ondrel::ApiClient& client, std::int64_t total,
                    std::int64_t in_flight) {
  BurstState state;
  state.left = total;
  const auto began = SteadyClock::now();
  runtime.block_on(launch(client, state, in_flight));
  const double seconds = std::chrono::duration<double>(state.last_done - began).count();
  return {.per_second = seconds > 0 ? static_cast<double>(total) / seconds : 0,
          .failed = state.failed};
}

}  // namespace timerbench
