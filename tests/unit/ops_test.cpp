#include "ops/operations.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <cstdlib>
#include <future>
#include <thread>

#include "ops/probes.hpp"
#include "ops/timers_json.hpp"
#include "platform/runtime/manual_clock.hpp"
#include "unit/notify_socket.hpp"

namespace ondrel {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kNoon = 1'748'779'200;  // 2025-06-01T12:00:00Z

Instant noon_plus(std::int64_t seconds) {
  return *Instant::from_unix(kNoon + seconds);
}

// For Operations started with an address only: without one, port() is empty and must not be
// dereferenced.
httplib::Result get(const Operations& operations, const std::string& path) {
  httplib::Client client("127.0.0.1", *operations.port());
  return client.Get(path);
}

// keep_pulse() on a loop of its own, stopped as its task group would stop it.
class Pulse {
 public:
  // The coroutine is spawned before the thread starts, so run() finds work and does not return at
  // once.
  explicit Pulse(Operations& operations)
      : done_(asio::co_spawn(context_, operations.keep_pulse(),
                             asio::bind_cancellation_slot(stop_.slot(), asio::use_future))),
        thread_([this] { context_.run(); }) {}
  ~Pulse() {
    // Posted to the loop because a cancellation signal must not be emitted while another thread
    // runs the coroutine it cancels.
    asio::post(context_, [this] { stop_.emit(asio::cancellation_type::terminal); });
    // Waits for the coroutine to finish, and expects cancellation to end it with success, not an
    // error. The loop then runs out of work, run() returns and the join completes.
    EXPECT_TRUE(done_.get());
    thread_.join();
  }

 private:
  // The order of these members matters: the future is made from the context and the signal, and
  // the thread comes last because it runs the context.
  asio::io_context context_;
  asio::cancellation_signal stop_;
  std::future<Result<void>> done_;
  std::thread thread_;
};

class OperationsTest : public ::testing::Test {
 protected:
  // One test sets this variable. Clearing it here works even when that test fails an assertion, so
  // later tests do not see a watchdog.
  void TearDown() override { ::unsetenv("WATCHDOG_USEC"); }

  std::unique_ptr<Operations> listening() {
    Result<std::unique_ptr<Operations>> made = Operations::start("127.0.0.1:0", clock);
    EXPECT_TRUE(made) << made.error().chain();
    return std::move(*made);
  }

  // Shared with the Operations under test, so advancing it here moves the time they see.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(noon_plus(0));
};

TEST_F(OperationsTest, ReadinessGoesFromConnectingToConsumingAcrossTheStart) {
  auto operations = listening();
  const auto readyz = [&] {
    const auto reply = get(*operations, "/readyz");
    return std::pair(reply->status, reply->body);
  };
  EXPECT_EQ(readyz(), std::pair(503, std::string("connecting\n")));
  operations->status()->connected();
  EXPECT_EQ(readyz(), std::pair(503, std::string("synchronising\n")));
  operations->status()->listing_succeeded(noon_plus(1));
  operations->status()->consuming();
  EXPECT_EQ(readyz(), std::pair(200, std::string("consuming\n")));
  operations->stopping();
  EXPECT_EQ(readyz(), std::pair(503, std::string("stopping\n")));
}

TEST_F(OperationsTest, HealthFailsOnceTheMainLoopStopsTurning) {
  auto operations = listening();
  EXPECT_EQ(get(*operations, "/healthz")->status, 200);
  // No Pulse exists in this test, so nothing marks the loop as turning. The reply gives the whole
  // time since the last turn, not the excess over the limit.
  clock->advance(MAIN_LOOP_STALL + 1s);  // no pulse ran meanwhile
  const auto stalled = get(*operations, "/healthz");
  EXPECT_EQ(stalled->status, 503);
  EXPECT_EQ(stalled->body, "main loop stalled for 11 s\n");
}

TEST_F(OperationsTest, ServesTheServiceAndProcessFiguresAndAnEmptyListBeforeTimers) {
  auto operations = listening();
  ASSERT_NE(operations->metrics(), nullptr);
  const std::string metrics = get(*operations, "/metrics")->body;
  // The samples at zero must be there before anything has happened. The processor time is matched
  // by name alone, since its value varies.
  for (const char* line :
       {"ondrel_timers{kind=\"interval\"} 0", "ondrel_requests_in_flight 0",
        "ondrel_requests_waiting 0", "ondrel_firings_total{kind=\"cron\",outcome=\"skipped\"} 0",
        "ondrel_firing_lateness_seconds_count 0", "process_cpu_seconds_total"}) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line;
  }
  const auto timers = get(*operations, "/timers");
  EXPECT_EQ(timers->status, 200);
  EXPECT_EQ(timers->body, "[]");
}

TEST_F(OperationsTest, WithoutAnAddressNothingListensAndNothingIsCounted) {
  // The status object exists even without a listener, but metrics() is null then, so its users
  // must allow for that.
  auto operations = Operations::start("", clock).value();
  EXPECT_EQ(operations->port(), std::nullopt);
  EXPECT_EQ(operations->metrics(), nullptr);
  EXPECT_EQ(operations->status()->readiness().reason, "connecting");
}

TEST_F(OperationsTest, TellsSystemdItIsReadyOnceConsumingWhatItDoesAndThatItStops) {
  testing::NotifySocket socket;
  auto operations = Operations::start("", clock).value();
  // Declared after the operations, so it is destroyed first and the coroutine ends while the
  // object it uses still exists. The clock stands still until the end of the test, so the
  // datagrams after the first are set off by status changes, not by time passing.
  Pulse pulse(*operations);
  EXPECT_EQ(socket.receive(), "STATUS=connecting; 0 timers");
  operations->status()->connected();
  EXPECT_EQ(socket.receive(), "STATUS=synchronising; 0 timers");
  operations->status()->listing_failed();
  EXPECT_EQ(socket.receive(), std::nullopt) << "no change of line, nothing sent";
  operations->status()->consuming();
  // READY=1 goes out once consuming begins, even though the failed listing still keeps the
  // readiness verdict negative. It is sent once: the next change carries only a STATUS line.
  EXPECT_EQ(socket.receive(), "READY=1\nSTATUS=listing failed; 0 timers");
  operations->status()->listing_succeeded(noon_plus(2));
  EXPECT_EQ(socket.receive(), "STATUS=consuming; 0 timers");
  operations->stopping();
  EXPECT_EQ(socket.receive(), "STOPPING=1");
  EXPECT_EQ(socket.receive(), "STATUS=stopping; 0 timers");
  clock->advance(1s);
  EXPECT_EQ(socket.receive(200ms), std::nullopt) << "no watchdog asked for";
}

TEST_F(OperationsTest, PingsTheWatchdogFromEachTurnOfThePulse) {
  testing::NotifySocket socket;
  ::setenv("WATCHDOG_USEC", "30000000", 1);
  auto operations = Operations::start("", clock).value();
  Pulse pulse(*operations);
  EXPECT_EQ(socket.receive(), "WATCHDOG=1");
  EXPECT_EQ(socket.receive(), "STATUS=connecting; 0 timers");
  for (int turn = 0; turn < 3; ++turn) {
    // Waits until the coroutine sleeps on the clock again. An advance made earlier would pass
    // before there was a sleeper to wake, and no ping would follow.
    while (clock->sleepers() == 0) {
      std::this_thread::sleep_for(1ms);
    }
    clock->advance(1s);
    // The next datagram is the ping itself, so an unchanged status line is not repeated on each
    // turn.
    EXPECT_EQ(socket.receive(), "WATCHDOG=1");
  }
}

TEST(TimersJson, ListsEachKindWithItsParametersAndNextDueTime) {
  const std::vector<TimerManager::RunningTimer> timers = {
      {.rule_id = 1, .config = Interval{5, TimeUnit::Minutes}, .next_due = noon_plus(300)},
      {.rule_id = 2, .config = Cron{"0 0 * * * *"}, .next_due = noon_plus(3600)},
      {.rule_id = 4, .config = Cron{"0 0 9 * * *", "Europe/Berlin"}, .next_due = noon_plus(75600)},
      {.rule_id = 3, .config = DateTime{noon_plus(-1)}, .next_due = std::nullopt},
  };
  EXPECT_EQ(timers_json(timers).value(),
            R"([{"kind":"interval","next_due":"2025-06-01T12:05:00Z",)"
            R"("parameters":{"interval":5,"unit":"minutes"},"rule_id":1},)"
            R"({"kind":"cron","next_due":"2025-06-01T13:00:00Z",)"
            R"("parameters":{"expression":"0 0 * * * *","timezone":"UTC"},"rule_id":2},)"
            R"({"kind":"cron","next_due":"2025-06-02T09:00:00Z",)"
            R"("parameters":{"expression":"0 0 9 * * *","timezone":"Europe/Berlin"},"rule_id":4},)"
            R"({"kind":"datetime","next_due":null,)"
            R"("parameters":{"fire_at":"2025-06-01T11:59:59Z"},"rule_id":3}])");
}

}  // namespace
}  // namespace ondrel
