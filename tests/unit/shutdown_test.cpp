// The service's shutdown order, from the composition root's side: a firing's request is in
// flight against a platform that never answers when the service stops. Run under
// AddressSanitizer, a request outliving the runtime's loops shows as a use after free.
#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <atomic>
#include <memory>

#include "api/client.hpp"
#include "http_test_servers.hpp"
#include "platform/http/engine.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task_group.hpp"

namespace ondrel {
namespace {

using namespace std::chrono_literals;

// A firing as the scheduler runs it: one event creation, its outcome noted.
asio::awaitable<Result<void>> fire_once(std::shared_ptr<ApiClient> client,
                                        std::shared_ptr<std::atomic<int>> ended) {
  Result<std::int64_t> created = co_await client->create_event_with_retry({"core.intervaltimer"});
  ended->store(created ? 1 : 2);
  co_return Result<void>();
}

asio::awaitable<void> until_accepted(const testing::RawServer& server) {
  while (server.accepted() == 0) {
    co_await system_clock()->sleep_for(1ms);
  }
}

enum class Stop { TasksThenEngine, EngineOnly };

// Builds what main builds, starts one firing, waits until its request is at the server, then
// takes everything down in main's order (or with the engine's stop alone) and lets the
// runtime go. Gives whether the engine itself was freed.
bool stop_with_a_request_in_flight(Stop how, std::atomic<int>& outcome) {
  testing::RawServer silent("", /*hold_open=*/true);
  std::weak_ptr<http::Engine> engine_left;
  auto ended = std::make_shared<std::atomic<int>>(0);
  {
    auto runtime = Runtime::create(2).value();
    std::shared_ptr<http::Engine> engine = http::Engine::create().value();
    engine_left = engine;
    auto client = std::make_shared<ApiClient>(silent.url(""), "token", engine, system_clock());
    runtime->block_on([](Runtime& runtime, std::shared_ptr<ApiClient> client,
                         std::shared_ptr<http::Engine> engine, const testing::RawServer& server,
                         std::shared_ptr<std::atomic<int>> ended,
                         Stop how) -> asio::awaitable<void> {
      TaskGroup tasks(runtime.workers().get_executor());
      tasks.spawn("firing", fire_once(client, ended));
      co_await until_accepted(server);
      if (how == Stop::TasksThenEngine) {
        tasks.stop();
        co_await tasks.wait();
      }
      engine->stop();
      co_await tasks.wait();
    }(*runtime, client, engine, silent, ended, how));
  }
  outcome = ended->load();
  return engine_left.expired();
}

TEST(Shutdown, StoppingTheTasksThenTheEngineEndsARequestInFlightBeforeTheLoopsGo) {
  std::atomic<int> outcome = 0;
  EXPECT_TRUE(stop_with_a_request_in_flight(Stop::TasksThenEngine, outcome));
  // Cancelled with its task: the firing never got to note an outcome, or noted the failure.
  EXPECT_NE(outcome, 1);
}

TEST(Shutdown, StoppingTheEngineEndsARequestInFlightWithAnError) {
  std::atomic<int> outcome = 0;
  EXPECT_TRUE(stop_with_a_request_in_flight(Stop::EngineOnly, outcome));
  EXPECT_EQ(outcome, 2);
}

}  // namespace
}  // namespace ondrel
