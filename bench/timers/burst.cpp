#include "burst.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <vector>

namespace timerbench {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Shared by the senders, which run on the engine's lanes as firings do: each lane's senders on
// its thread, so that a creation crosses no thread on its way.
struct BurstState {
  std::atomic<std::int64_t> left = 0;
  std::atomic<std::int64_t> failed = 0;
  std::atomic<SteadyClock::rep> last_done = 0;
  std::atomic<std::int64_t> senders = 0;
  std::promise<void> ended;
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
  request.idempotency_key =
      fmt::format(R"("burst:{}:{}")", ::getpid(), sent.fetch_add(1, std::memory_order_relaxed));
  return request;
}

void note_done(BurstState& state) {
  const SteadyClock::rep now = SteadyClock::now().time_since_epoch().count();
  SteadyClock::rep seen = state.last_done.load(std::memory_order_relaxed);
  while (seen < now && !state.last_done.compare_exchange_weak(seen, now)) {
  }
}

asio::awaitable<void> keep_creating(ondrel::ApiClient& client, BurstState& state) {
  while (state.left.fetch_sub(1, std::memory_order_relaxed) > 0) {
    const auto id = co_await client.create_event(burst_request());
    if (!id) {
      state.failed.fetch_add(1, std::memory_order_relaxed);
    }
    note_done(state);
  }
  if (state.senders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    state.ended.set_value();
  }
}

}  // namespace

Burst measure_burst(ondrel::Runtime& runtime, ondrel::ApiClient& client, std::int64_t total,
                    std::int64_t in_flight) {
  std::vector<asio::any_io_executor> lanes = client.lanes();
  if (lanes.empty()) {
    lanes.push_back(runtime.main_loop().get_executor());
  }
  BurstState state;
  state.left = total;
  state.senders = std::max<std::int64_t>(in_flight, 1);
  std::future<void> ended = state.ended.get_future();
  const auto began = SteadyClock::now();
  for (std::int64_t sender = 0; sender < state.senders; ++sender) {
    asio::co_spawn(lanes[static_cast<std::size_t>(sender) % lanes.size()],
                   keep_creating(client, state), asio::detached);
  }
  ended.wait();
  const SteadyClock::time_point last_done{SteadyClock::duration(state.last_done.load())};
  const double seconds = std::chrono::duration<double>(last_done - began).count();
  return {.per_second = seconds > 0 ? static_cast<double>(total) / seconds : 0,
          .failed = state.failed.load()};
}

}  // namespace timerbench
