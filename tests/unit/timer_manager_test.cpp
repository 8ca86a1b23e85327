#include "timers/manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/json/value.hpp"
#include "platform/log.hpp"
#include "platform/runtime/manual_clock.hpp"
#include "unit/api_test_server.hpp"
#include "unit/http_test_servers.hpp"
#include "unit/metric_samples.hpp"
#include "unit/switched_right.hpp"

namespace ondrel {
namespace {

using namespace std::chrono_literals;
using testing::ApiTestServer;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Recorded;
using testing::RecordingClock;
using testing::Reply;
using ::testing::StartsWith;

constexpr std::int64_t kNoon = 1'748'779'200;  // 2025-06-01T12:00:00Z

Instant noon_plus(std::int64_t seconds, std::uint32_t nanos = 0) {
  return *Instant::from_unix(kNoon + seconds, nanos);
}

// A clock that reads a manual clock and runs a hook at the first reading after it is armed,
// so a test can act in the middle of a start (a date-time start reads the time while making
// its job, before the scheduler sees it).
class HookedClock final : public Clock {
 public:
  explicit HookedClock(std::shared_ptr<ManualClock> inner) : inner_(std::move(inner)) {}

  void arm(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

  // How often the time was read, so a test can tell the scheduler's loop has had its look.
  std::size_t reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

  Instant now() const override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      ++reads_;
      hook = std::exchange(hook_, nullptr);
    }
    if (hook) {
      hook();
    }
    return inner_->now();
  }
  SteadyTime steady_now() const override { return inner_->steady_now(); }
  asio::awaitable<Wake> sleep_for(std::chrono::nanoseconds duration) override {
    return inner_->sleep_for(duration);
  }
  asio::awaitable<Wake> sleep_until(Instant deadline) override {
    return inner_->sleep_until(deadline);
  }

 private:
  const std::shared_ptr<ManualClock> inner_;
  mutable std::mutex mutex_;
  mutable std::function<void()> hook_;
  mutable std::size_t reads_ = 0;
};

// A manager over a real scheduler on a small worker pool, a manual clock, and a loopback
// platform that answers every event creation.
class TimerManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.handle("POST", "/api/v1/events", [](const Recorded&) {
      return Reply{201, R"({"data": {"id": 1}})"};
    });
    client = ApiClient::create(server.url(), "token", engine_options(),
                               std::make_shared<RecordingClock>())
                 .value();
    auto owned = JobScheduler::create(pool.get_executor(), clock).value();
    ASSERT_TRUE(owned->start());
    scheduler = owned.get();
    manager = std::make_shared<TimerManager>(client, std::move(owned), pool.get_executor(), clock,
                                             metrics);
  }
  void TearDown() override {
    run(manager->close());
    pool.join();
  }

  template <typename T>
  T run(asio::awaitable<T> work) {
    return asio::co_spawn(pool, std::move(work), asio::use_future).get();
  }
  Result<void> start(std::int64_t rule, TimerConfig config) {
    return run(manager->start_timer(rule, std::move(config)));
  }
  // Waits (in real time, briefly) until the platform has seen `count` events.
  void await_events(std::size_t count) {
    for (int i = 0; i < 5000 && server.requests().size() < count; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(server.requests().size(), count);
  }
  // Lets the scheduler's loop reach its sleep, so a clock move wakes it.
  void settle() { std::this_thread::sleep_for(20ms); }
  virtual http::Options engine_options() const { return {}; }
  // Another manager on the same pool and platform, over a scheduler of its own on `on`.
  struct Other {
    std::shared_ptr<TimerManager> manager;
    JobScheduler* scheduler;
  };
  Other other_manager(std::shared_ptr<Clock> on) {
    auto owned = JobScheduler::create(pool.get_executor(), on).value();
    EXPECT_TRUE(owned->start());
    JobScheduler* raw = owned.get();
    return {std::make_shared<TimerManager>(client, std::move(owned), pool.get_executor(),
                                           std::move(on)),
            raw};
  }

  ApiTestServer server;
  log::Capture capture{log::Level::Debug};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(noon_plus(0, 250'000'000));
  std::shared_ptr<SensorMetrics> metrics = std::make_shared<SensorMetrics>();
  std::shared_ptr<ApiClient> client;
  asio::thread_pool pool{4};
  // The manager's own scheduler, reached past it to make a removal fail.
  JobScheduler* scheduler = nullptr;
  std::shared_ptr<TimerManager> manager;
};

TEST(TimerManagerCreate, StartsItsOwnScheduler) {
  asio::thread_pool pool(1);
  ApiTestServer server;
  auto client = ApiClient::create(server.url(), "token", http::Options{}).value();
  auto manager = TimerManager::create(client, pool.get_executor(), system_clock()).value();
  EXPECT_TRUE(
      asio::co_spawn(pool, manager->start_timer(1, Interval{1, TimeUnit::Days}), asio::use_future)
          .get());
  asio::co_spawn(pool, manager->shutdown(), asio::use_future).get();
  pool.join();
}

// Whether the scheduler's loop has done what the last move of the clock made due and sleeps
// again: it waits on the wall clock, the report of skipped firings on the steady one.
bool scheduler_asleep(const ManualClock& clock) {
  const std::size_t steady = clock.steady_waits().size();
  return clock.sleepers() > steady;
}

// Moves the clock on a second at a time, each time until the scheduler's loop has handed the
// firings then due to the workers and sleeps again (it has a job to wait for on the clock);
// the firings themselves start on the workers soon after.
void tick(ManualClock& clock, int seconds = 1) {
  for (int i = 0; i < seconds; ++i) {
    clock.advance(1s);
    for (int waited = 0; waited < 5000 && !scheduler_asleep(clock); ++waited) {
      std::this_thread::sleep_for(1ms);
    }
  }
}

void await_true(const std::function<bool()>& condition) {
  for (int waited = 0; waited < 5000 && !condition(); ++waited) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(condition());
}

// What create() builds reports skipped firings on the workers it was given: here a platform
// that never answers, an engine that runs one request at a time, and a job due every second.
TEST(TimerManagerCreate, ReportsSkippedFiringsOnItsWorkers) {
  testing::RawServer silent("", /*hold_open=*/true);
  asio::thread_pool pool(2);
  auto clock = std::make_shared<ManualClock>(noon_plus(0, 250'000'000));
  auto client =
      ApiClient::create(silent.url(""), "token", {.handles = 1, .max_concurrent_requests = 1})
          .value();
  log::Capture capture{log::Level::Warn};
  auto manager = TimerManager::create(client, pool.get_executor(), clock).value();
  ASSERT_TRUE(asio::co_spawn(pool, manager->start_timer(1, Interval{1, TimeUnit::Seconds}),
                             asio::use_future)
                  .get());
  await_true([&] { return scheduler_asleep(*clock); });
  tick(*clock);  // on the wire
  await_true([&] { return silent.accepted() == 1; });
  tick(*clock);  // waiting its turn
  await_true([&] { return client->request_load().waiting == 1; });
  tick(*clock);  // skipped: the report now waits its ten seconds
  await_true([&] { return clock->steady_waits().size() == 1; });
  clock->advance(10s);
  const auto reported = [&] {
    for (const std::string& warning : capture.messages(log::Level::Warn)) {
      if (warning.starts_with("Skipped ") &&
          warning.ends_with(" firings of 1 rules in the last 10 s: the platform is not keeping "
                            "up (1 requests in flight, 1 waiting)")) {
        return true;
      }
    }
    return false;
  };
  for (int i = 0; i < 5000 && !reported(); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(reported()) << ::testing::PrintToString(capture.messages(log::Level::Warn));
  asio::co_spawn(pool, manager->shutdown(), asio::use_future).get();
  pool.join();
}

TEST_F(TimerManagerTest, StartingAgainStopsTheOldTimerAndGivesANewJob) {
  ASSERT_TRUE(start(7, Interval{2, TimeUnit::Hours}));
  const JobId first = manager->job_of(7).value();
  ASSERT_TRUE(start(7, Interval{2, TimeUnit::Hours}));
  const JobId second = manager->job_of(7).value();

  EXPECT_NE(first, second);
  EXPECT_EQ(manager->timer_count(), 1u);
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{
                "No timer found for rule 7",
                "Starting timer for rule 7: Interval { interval: 2, unit: Hours }",
                "Creating interval job for rule 7 (interval: 7200s)",
                "Timer started for rule 7 with job UUID " + first.text(),
                "Stopped timer for rule 7",
                "Starting timer for rule 7: Interval { interval: 2, unit: Hours }",
                "Creating interval job for rule 7 (interval: 7200s)",
                "Timer started for rule 7 with job UUID " + second.text(),
            }));
}

TEST_F(TimerManagerTest, AnIntervalFiresOnePeriodAfterItStarts) {
  ASSERT_TRUE(start(1, Interval{2, TimeUnit::Hours}));
  settle();
  clock->advance(7199s);
  settle();
  EXPECT_TRUE(server.requests().empty());
  // A second late, as a busy machine may be.
  clock->advance(2s);
  await_events(1);
  EXPECT_THAT(server.requests()[0].body, HasSubstr(R"("interval_seconds":7200)"));
  // Keyed by the second it was due, not by when its work ran.
  EXPECT_EQ(server.requests()[0].idempotency_key, R"("core.intervaltimer:1:2025-06-01T14:00:00Z")");
}

// On the epoch grid a rule is due at its phase past each whole period, whenever it started
// (rule 1's phase is 7 of 10 s and 1537 of an hour, rule 42's 55 of a minute; noon is a whole
// hour); the grid applies to the timers started after it is set.
TEST_F(TimerManagerTest, OnTheEpochGridAnIntervalIsDueAtItsRulesPhase) {
  ASSERT_TRUE(start(2, Interval{10, TimeUnit::Seconds}));
  manager->set_interval_grid(IntervalGrid::Epoch);
  ASSERT_TRUE(start(1, Interval{10, TimeUnit::Seconds}));
  ASSERT_TRUE(start(42, Interval{1, TimeUnit::Minutes}));
  ASSERT_TRUE(start(7, Interval{1, TimeUnit::Hours}));
  const std::vector<TimerManager::RunningTimer> listed = manager->running_timers(4);
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].next_due, noon_plus(7));
  EXPECT_EQ(listed[1].next_due, noon_plus(10));  // started on the start grid
  EXPECT_EQ(listed[2].next_due, noon_plus(std::int64_t(interval_phase(7, 3600))));
  EXPECT_EQ(listed[3].next_due, noon_plus(55));

  settle();
  clock->advance(7s);
  await_events(1);
  EXPECT_EQ(server.requests()[0].idempotency_key, R"("core.intervaltimer:1:2025-06-01T12:00:07Z")");
  // A rule started again keeps its seconds.
  clock->advance(1s);
  ASSERT_TRUE(start(1, Interval{10, TimeUnit::Seconds}));
  EXPECT_EQ(manager->running_timers(1)[0].next_due, noon_plus(17));
}

// After a jump of the clock the scheduler's lines name the rule that missed firings.
TEST_F(TimerManagerTest, AClockJumpNamesTheRuleThatMissedFirings) {
  ASSERT_TRUE(start(42, Interval{5, TimeUnit::Seconds}));
  settle();
  capture.clear();
  clock->set_system_time(noon_plus(3600, 250'000'000));
  await_events(1);
  settle();
  EXPECT_EQ(capture.messages(log::Level::Warn),
            (std::vector<std::string>{
                "Clock stepped forward by 1h 0m 0s: 1 job missed firings and fires once now"}));
  EXPECT_TRUE(capture.contains(
      "Rule 42 missed 719 firings; it fires once now and next at 2025-06-01T13:00:05+00:00"));
}

struct OneShotCase {
  const char* what;
  Instant started_at;
  Instant fire_at;
  std::int64_t due_second;
  int delay_ms;
};

// The span from `from` to the start of `second`.
std::chrono::nanoseconds until_second(Instant from, std::int64_t second) {
  return std::chrono::seconds(second - from.unix_seconds()) -
         std::chrono::nanoseconds(from.subsec_nanos());
}

// A date-time rule is due at the first whole second at or after its instant, whatever the
// fraction of the second it was started in: listed so, silent until that second, and fired
// then, with a delay that is never negative. Each row has a clock and a scheduler of its own.
TEST_F(TimerManagerTest, ADateTimeFiresAtTheFirstWholeSecondAtOrAfterItNeverBefore) {
  const OneShotCase cases[] = {
      {"started at a fraction before fire_at's", noon_plus(0, 250'000'000),
       noon_plus(5, 750'000'000), kNoon + 6, 250},
      {"started at fire_at's fraction", noon_plus(0, 750'000'000), noon_plus(5, 750'000'000),
       kNoon + 6, 250},
      {"started at a fraction after fire_at's", noon_plus(0, 900'000'000),
       noon_plus(5, 750'000'000), kNoon + 6, 250},
      {"fire_at on a whole second", noon_plus(0, 250'000'000), noon_plus(5), kNoon + 5, 0},
      {"both on whole seconds", noon_plus(0), noon_plus(5), kNoon + 5, 0},
      {"fire_at a nanosecond past a whole second", noon_plus(0), noon_plus(5, 1), kNoon + 6, 1000},
      {"fire_at later in the second it starts in", noon_plus(0, 250'000'000),
       noon_plus(0, 750'000'000), kNoon + 1, 250},
  };
  std::int64_t rule = 100;
  for (const OneShotCase& c : cases) {
    SCOPED_TRACE(c.what);
    ++rule;
    const std::string rule_key = fmt::format(R"("trigger_instance_id":"rule_{}")", rule);
    const auto events = [&] {
      std::size_t count = 0;
      for (const Recorded& request : server.requests()) {
        count += request.body.find(rule_key) != std::string::npos ? 1 : 0;
      }
      return count;
    };
    auto row_clock = std::make_shared<ManualClock>(c.started_at);
    const auto loop_waits = [&] { return row_clock->sleepers() == 1; };
    Other other = other_manager(row_clock);
    ASSERT_TRUE(run(other.manager->start_timer(rule, DateTime{c.fire_at})));
    EXPECT_TRUE(capture.contains(fmt::format("Creating one-shot job for rule {} scheduled at {}",
                                             rule, format_rfc3339(c.fire_at))));
    const Instant due = *Instant::from_unix(c.due_second);
    const std::vector<TimerManager::RunningTimer> listed = other.manager->running_timers(1);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(format_rfc3339(listed[0].next_due.value_or(Instant())), format_rfc3339(due));

    await_true(loop_waits);
    row_clock->advance(until_second(c.started_at, c.due_second) - 1ns);
    await_true(loop_waits);
    settle();
    EXPECT_EQ(events(), 0u) << "fired before its second";
    row_clock->advance(1ns);
    await_true([&] { return events() == 1; });
    for (const Recorded& request : server.requests()) {
      if (request.body.find(rule_key) != std::string::npos) {
        EXPECT_THAT(request.body, HasSubstr(fmt::format(R"("delay_ms":{},)", c.delay_ms)));
        EXPECT_THAT(request.body,
                    HasSubstr(fmt::format(R"("fired_at":"{}")", format_rfc3339(due))));
      }
    }
    // A one-shot job that has fired stays registered; stopping it is an ordinary stop.
    EXPECT_EQ(other.manager->timer_count(), 1u);
    run(other.manager->stop_timer(rule));
    EXPECT_EQ(other.manager->timer_count(), 0u);
    run(other.manager->close());
  }
}

TEST_F(TimerManagerTest, TheSnapshotHoldsTheConfigurationEachTimerWasStartedWith) {
  EXPECT_TRUE(manager->snapshot().empty());
  ASSERT_TRUE(start(1, Interval{5, TimeUnit::Minutes}));
  ASSERT_TRUE(start(2, Cron{"0 0 * * * *"}));
  ASSERT_TRUE(start(3, DateTime{noon_plus(3600)}));
  ASSERT_TRUE(start(4, Interval{1, TimeUnit::Hours}));
  // Started again with another configuration, stopped, refused: the snapshot follows.
  ASSERT_TRUE(start(1, Interval{5, TimeUnit::Seconds}));
  run(manager->stop_timer(3));
  ASSERT_FALSE(start(4, Interval{0, TimeUnit::Hours}));

  const std::unordered_map<std::int64_t, TimerConfig> expected = {
      {1, Interval{5, TimeUnit::Seconds}},
      {2, Cron{"0 0 * * * *"}},
  };
  EXPECT_EQ(manager->snapshot(), expected);
  EXPECT_EQ(manager->snapshot().size(), manager->timer_count());
}

TEST_F(TimerManagerTest, ListsTheLowestRulesWithTheirNextDueTimesAndCountsEachKind) {
  ASSERT_TRUE(start(7, Interval{5, TimeUnit::Seconds}));
  ASSERT_TRUE(start(3, Cron{"0 * * * * *"}));
  // Between two seconds, so listed at the later one.
  ASSERT_TRUE(start(5, DateTime{noon_plus(29, 500'000'000)}));
  EXPECT_EQ(manager->count_by_kind(), (std::array<std::size_t, 3>{1, 1, 1}));

  const std::vector<TimerManager::RunningTimer> two = manager->running_timers(2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].rule_id, 3);
  EXPECT_EQ(two[0].config, TimerConfig(Cron{"0 * * * * *"}));
  EXPECT_EQ(two[0].next_due, noon_plus(60));
  EXPECT_EQ(two[1].rule_id, 5);
  EXPECT_EQ(two[1].next_due, noon_plus(30));
  const std::vector<TimerManager::RunningTimer> all = manager->running_timers(10);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].rule_id, 7);
  EXPECT_EQ(all[2].next_due, noon_plus(5));
}

TEST_F(TimerManagerTest, AFailedCreationCountsAsAFailedFiringOfItsKindAndItsStartIsTimed) {
  server.handle("POST", "/api/v1/events", [](const Recorded&) { return Reply{403, "no"}; });
  ASSERT_TRUE(start(1, Cron{"* * * * * *"}));
  settle();
  clock->advance(1s);
  await_events(1);
  for (int i = 0; i < 5000 && testing::sample(*metrics, "ondrel_firings_total",
                                              {{"kind", "cron"}, {"outcome", "failed"}}) != 1;
       ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(
      testing::sample(*metrics, "ondrel_firings_total", {{"kind", "cron"}, {"outcome", "failed"}}),
      1);
  // Its start was timed from its due second, once.
  EXPECT_EQ(testing::sample(*metrics, "ondrel_firing_lateness_seconds"), 1);
  EXPECT_EQ(server.requests()[0].idempotency_key, R"("core.crontimer:1:2025-06-01T12:00:01Z")");
}

struct Refusal {
  TimerConfig config;
  std::string error;
};

TEST_F(TimerManagerTest, ARefusedConfigurationLeavesTheRuleWithNoTimer) {
  const Refusal refusals[] = {
      {Interval{0, TimeUnit::Seconds}, "Interval must be greater than 0"},
      {Interval{0, TimeUnit::Minutes}, "Interval must be greater than 0"},
      {Interval{std::uint64_t(1) << 60, TimeUnit::Days}, "Interval is too large"},
      {DateTime{noon_plus(0, 250'000'000)}, "DateTime timer fire_at must be in the future"},
      {DateTime{noon_plus(-60)}, "DateTime timer fire_at must be in the future"},
      {Cron{"0 * * * *"}, "expected 6 or 7 fields"},
      {Cron{"0 0 * * * * * *"}, "expected 6 or 7 fields"},
      // Read, but never due: the timer would never fire.
      {Cron{"0 0 0 30 2 *"}, "Cron expression '0 0 0 30 2 *' has no due time"},
      {Cron{"0 0 0 * * * 2024"}, "Cron expression '0 0 0 * * * 2024' has no due time"},
      {Cron{"0 0 9 * * *", "Mars/Olympus"}, "Unknown time zone 'Mars/Olympus'"},
      {Cron{"0 0 9 * * *", "europe/berlin"}, "Unknown time zone 'europe/berlin'"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(to_string(refusal.config));
    ASSERT_TRUE(start(9, Interval{5, TimeUnit::Seconds}));
    capture.clear();
    const Result<void> started = start(9, refusal.config);
    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().message(), HasSubstr(refusal.error));
    EXPECT_EQ(capture.messages()[0], "Stopped timer for rule 9");
    EXPECT_THAT(capture.messages(), Not(Contains(StartsWith("Timer started for rule 9"))));
    EXPECT_FALSE(manager->job_of(9));
  }
  // The accepted forms of the same schedules.
  EXPECT_TRUE(start(10, Cron{"0 0 * * * *"}));
  EXPECT_TRUE(start(11, Cron{"@daily"}));
  EXPECT_TRUE(start(12, Cron{"0 0 0 29 2 * 2025-2028"}));
  EXPECT_EQ(scheduler->next_due(manager->job_of(12).value()).value(),
            parse_rfc3339("2028-02-29T00:00:00Z").value());
  // 09:00 in Berlin on a summer day is 07:00 UTC.
  EXPECT_TRUE(start(13, Cron{"0 0 9 * * *", "Europe/Berlin"}));
  EXPECT_EQ(scheduler->next_due(manager->job_of(13).value()).value(),
            parse_rfc3339("2025-06-02T09:00:00+02:00").value());
}

TEST_F(TimerManagerTest, ShutdownCountsEveryTimerAndCanBeRepeated) {
  for (std::int64_t rule : {1, 2, 3}) {
    ASSERT_TRUE(start(rule, Interval{1, TimeUnit::Hours}));
  }
  // Rule 2's job vanishes behind the manager's back, so its removal fails.
  const JobId lost = manager->job_of(2).value();
  ASSERT_TRUE(scheduler->remove_job(lost));
  capture.clear();
  run(manager->shutdown());
  const auto warnings = capture.messages(log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr("Failed to remove job " + lost.text() + " for rule 2: "));
  EXPECT_EQ(capture.messages(log::Level::Debug).size(), 2u);
  EXPECT_TRUE(capture.contains("Stopped 3 timers"));
  EXPECT_EQ(manager->timer_count(), 0u);

  capture.clear();
  run(manager->shutdown());
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"Shutting down timer manager", "Stopped 0 timers"}));
  EXPECT_FALSE(start(4, Interval{1, TimeUnit::Hours}));
}

// Concurrent starts, stops and a shutdown from several threads: the registry ends consistent
// and nothing deadlocks (ThreadSanitizer runs this).
TEST_F(TimerManagerTest, ConcurrentStartsStopsAndShutdownStayConsistent) {
  capture.clear();
  std::vector<std::future<void>> callers;
  for (int thread = 0; thread < 4; ++thread) {
    callers.push_back(std::async(std::launch::async, [this, thread] {
      for (std::int64_t rule = 0; rule < 50; ++rule) {
        (void)start(rule * 4 + thread, Interval{1, TimeUnit::Hours});
        if (rule % 3 == 0) {
          run(manager->stop_timer(rule * 4 + thread));
        }
      }
    }));
  }
  callers.push_back(std::async(std::launch::async, [this] { run(manager->shutdown()); }));
  for (auto& caller : callers) {
    caller.get();
  }
  run(manager->shutdown());
  EXPECT_EQ(manager->timer_count(), 0u);
}

// Eight threads start, stop and start one rule again, 200 times each, while another takes
// snapshots: however the starts interleave, the scheduler ends with exactly the job the
// registry names, and that job is the one the registered configuration describes.
TEST_F(TimerManagerTest, ConcurrentStartsOfOneRuleLeaveNoJobUnnamed) {
  constexpr std::int64_t kRule = 7;
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::atomic<bool> done = false;
  std::atomic<std::size_t> snapshots = 0;
  auto snapshotter = std::async(std::launch::async, [&] {
    while (!done) {
      const auto running = manager->snapshot();
      EXPECT_LE(running.size(), 1u);
      snapshots.fetch_add(1);
    }
  });
  std::vector<std::future<void>> callers;
  for (int thread = 0; thread < kThreads; ++thread) {
    callers.push_back(std::async(std::launch::async, [this, thread] {
      const Interval hours{static_cast<std::uint64_t>(thread) + 1, TimeUnit::Hours};
      for (int round = 0; round < kRounds; ++round) {
        EXPECT_TRUE(start(kRule, hours));
        run(manager->stop_timer(kRule));
        EXPECT_TRUE(start(kRule, hours));
      }
    }));
  }
  for (auto& caller : callers) {
    caller.get();
  }
  done = true;
  snapshotter.get();
  EXPECT_GT(snapshots.load(), 0u);

  EXPECT_EQ(scheduler->job_count(), manager->timer_count());
  ASSERT_EQ(manager->timer_count(), 1u);
  const JobId job = manager->job_of(kRule).value();
  const Result<std::optional<Instant>> due = scheduler->next_due(job);
  ASSERT_TRUE(due) << "job " << job.text() << " is not in the scheduler";
  const auto running = manager->snapshot();
  ASSERT_EQ(running.size(), 1u);
  const auto& hours = std::get<Interval>(running.at(kRule));
  EXPECT_EQ(*due, noon_plus(static_cast<std::int64_t>(hours.interval) * 3600));
  EXPECT_TRUE(capture.messages(log::Level::Warn).empty());

  run(manager->stop_timer(kRule));
  EXPECT_EQ(scheduler->job_count(), 0u);
}

TEST_F(TimerManagerTest, AStartAfterShutdownIsRefusedAndAddsNoJob) {
  EXPECT_FALSE(manager->shutting_down());
  ASSERT_TRUE(start(1, Interval{1, TimeUnit::Hours}));
  run(manager->shutdown());
  EXPECT_TRUE(manager->shutting_down());
  capture.clear();

  const Result<void> started = start(2, Interval{1, TimeUnit::Hours});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "Timer manager is shut down");
  EXPECT_EQ(started.error().message(), TimerManager::SHUT_DOWN_ERROR);
  // Refused before anything was done or logged.
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_EQ(manager->timer_count(), 0u);
  EXPECT_TRUE(manager->snapshot().empty());
  EXPECT_EQ(scheduler->job_count(), 0u);
  // Stopping goes on as before.
  run(manager->stop_timer(2));
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"No timer found for rule 2"});
}

TEST_F(TimerManagerTest, AStartAfterCloseIsRefusedToo) {
  EXPECT_FALSE(manager->shutting_down());
  run(manager->close());
  EXPECT_TRUE(manager->shutting_down());
  const Result<void> started = start(2, Interval{1, TimeUnit::Hours});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "Timer manager is shut down");
}

// The whole shutdown runs after the start has looked and before its job reaches the
// scheduler: the scheduler refuses the job, and the start says why in the manager's words.
TEST_F(TimerManagerTest, AStartOvertakenByAWholeShutdownIsRefused) {
  auto hooked = std::make_shared<HookedClock>(clock);
  Other other = other_manager(hooked);
  // The scheduler reads the time once as it is made and once as its loop first looks for due
  // jobs; with none, the loop then only waits. Armed before that second reading, the hook
  // would run the shutdown on the loop itself, which waits for the loop.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (hooked->reads() < 2 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(hooked->reads(), 2u);
  settle();
  hooked->arm([&] { run(other.manager->shutdown()); });
  capture.clear();

  const Result<void> started = run(other.manager->start_timer(5, DateTime{noon_plus(3600)}));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "Timer manager is shut down");
  EXPECT_TRUE(capture.contains("Stopped 0 timers"));  // the shutdown did run inside the start
  EXPECT_THAT(capture.messages(), Not(Contains(StartsWith("Timer started for rule 5"))));
  EXPECT_EQ(other.manager->timer_count(), 0u);
  EXPECT_EQ(other.scheduler->job_count(), 0u);
  EXPECT_TRUE(capture.messages(log::Level::Warn).empty());
}

// Starts of ever new rules from eight threads race a shutdown that comes while they are in
// full swing, thirty times over. Each start either succeeded before the shutdown took the
// registry or failed with the shutdown's text; a start that added its job while the shutdown
// emptied the registry removes it again. Once all are done nothing is registered and the
// scheduler holds nothing, without a second shutdown.
TEST_F(TimerManagerTest, StartsRacingAShutdownLeaveNothingRegistered) {
  constexpr int kThreads = 8;
  constexpr int kTrials = 30;
  std::size_t removed_again = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(trial);
    Other other = other_manager(clock);
    capture.clear();
    std::vector<std::future<std::size_t>> callers;
    for (int thread = 0; thread < kThreads; ++thread) {
      callers.push_back(std::async(std::launch::async, [this, &other, thread] {
        std::size_t refusals = 0;
        for (std::int64_t rule = thread; rule < 1'000'000 && refusals < 5; rule += kThreads) {
          const Result<void> started =
              run(other.manager->start_timer(rule, Interval{1, TimeUnit::Hours}));
          if (!started) {
            EXPECT_EQ(started.error().message(), "Timer manager is shut down");
            ++refusals;
          }
        }
        return refusals;
      }));
    }
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (other.manager->timer_count() < 100 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    EXPECT_GE(other.manager->timer_count(), 100u);
    run(other.manager->shutdown());
    for (auto& caller : callers) {
      EXPECT_EQ(caller.get(), 5u);
    }
    EXPECT_EQ(other.manager->timer_count(), 0u);
    EXPECT_TRUE(other.manager->snapshot().empty());
    EXPECT_EQ(other.scheduler->job_count(), 0u);
    EXPECT_TRUE(capture.messages(log::Level::Warn).empty());
    for (const std::string& message : capture.messages(log::Level::Debug)) {
      removed_again += message.ends_with(": the timer manager is shut down");
    }
  }
  // How often a start added its job during a shutdown and removed it again, for the record.
  RecordProperty("removed_again", static_cast<int>(removed_again));
}

// The same manager over an engine that runs one request at a time, against a platform that
// holds every event creation until the test lets them go: while one firing is on the wire,
// the next one waits its turn.
class SlowPlatformTest : public TimerManagerTest {
 protected:
  http::Options engine_options() const override {
    return {.handles = 1, .max_concurrent_requests = 1};
  }
  void SetUp() override {
    TimerManagerTest::SetUp();
    server.handle("POST", "/api/v1/events", [this](const Recorded&) {
      gate.pass();
      return Reply{201, R"({"data": {"id": 1}})"};
    });
  }
  void TearDown() override {
    gate.open();
    TimerManagerTest::TearDown();
  }

  void tick(int seconds = 1) { ondrel::tick(*clock, seconds); }
  void await_asleep() {
    await_true([this] { return scheduler_asleep(*clock); });
  }
  // Waits (briefly) until the engine runs and queues as many requests as given.
  void await_load(unsigned in_flight, unsigned waiting) {
    http::Load load;
    for (int i = 0; i < 5000; ++i) {
      load = client->request_load();
      if (load.in_flight == in_flight && load.waiting == waiting) {
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "load " << load.in_flight << " in flight, " << load.waiting << " waiting";
  }
  void await_skipped(double skipped) {
    await_true([&] {
      return testing::sample(*metrics, "ondrel_firings_total",
                             {{"kind", "interval"}, {"outcome", "skipped"}}) == skipped;
    });
  }
  void await_log(const std::string& message) {
    for (int i = 0; i < 5000 && !capture.contains(message); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(capture.contains(message)) << message;
  }
  std::vector<int> counts() const {
    std::vector<int> out;
    for (const Recorded& request : server.requests()) {
      out.push_back(json::Value::parse(request.body)["payload"]["execution_count"].get<int>());
    }
    return out;
  }

  testing::Gate gate;
};

TEST_F(SlowPlatformTest, AFiringDueWhileTheJobsLastOneWaitsItsTurnIsSkippedAndReported) {
  ASSERT_TRUE(start(1, Interval{1, TimeUnit::Seconds}));
  await_asleep();
  tick();  // 1 s: on the wire, held there
  ASSERT_TRUE(gate.holds(1));
  tick();  // 2 s: waits its turn behind it
  await_load(1, 1);
  // 3 s and 4 s: skipped. Firings start on the workers after the scheduler's loop has gone
  // back to sleep, so each skip is waited for before the clock moves on.
  tick();
  await_skipped(1);
  tick();
  await_skipped(2);
  EXPECT_EQ(server.requests().size(), 1u);
  await_load(1, 1);

  gate.open();
  await_events(2);
  tick();  // 5 s: the waiting one went on the wire, so this one may wait again
  await_events(3);
  run(manager->stop_timer(1));
  await_load(0, 0);
  EXPECT_TRUE(capture.messages(log::Level::Warn).empty());
  // The report comes ten seconds after the first skip, at 13 s.
  clock->advance(8s);
  await_log(
      "Skipped 2 firings of 1 rules in the last 10 s: the platform is not keeping up (0 requests "
      "in flight, 0 waiting)");
  // Skipped firings take no number.
  EXPECT_EQ(counts(), (std::vector<int>{1, 2, 3}));
  const auto firings = [this](const char* outcome) {
    return testing::sample(*metrics, "ondrel_firings_total",
                           {{"kind", "interval"}, {"outcome", outcome}});
  };
  // The platform has seen the third event before its answer is counted on the engine's thread.
  await_true([&] { return firings("created") == 3; });
  EXPECT_EQ(firings("skipped"), 2);
  EXPECT_EQ(firings("failed"), 0);
}

TEST_F(SlowPlatformTest, StoppingATimerCallsOffWhatWaitsAndLetsTheRequestOnTheWireFinish) {
  ASSERT_TRUE(start(1, Interval{1, TimeUnit::Seconds}));
  await_asleep();
  tick();
  ASSERT_TRUE(gate.holds(1));
  tick();
  await_load(1, 1);
  capture.clear();
  run(manager->stop_timer(1));
  await_load(1, 0);  // withdrawn at once, the first one still held

  gate.open();
  await_log("Interval timer fired for rule 1 (count: 1), created event 1");
  clock->advance(3s);  // no job left to wake the scheduler for
  settle();
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(capture.contains("Event creation for rule 1 called off"));
  EXPECT_TRUE(capture.messages(log::Level::Warn).empty());
  EXPECT_TRUE(capture.messages(log::Level::Error).empty());
}

// A shutdown ends every creation under way, on the wire or waiting its turn: none is retried
// or logged as a failure, and one line counts them.
TEST_F(SlowPlatformTest, AShutdownDropsTheCreationsUnderWayAndSaysHowMany) {
  ASSERT_TRUE(start(1, Interval{1, TimeUnit::Seconds}));
  ASSERT_TRUE(start(2, Interval{1, TimeUnit::Seconds}));
  await_asleep();
  tick();  // one of the two on the wire, the other waiting
  ASSERT_TRUE(gate.holds(1));
  await_load(1, 1);
  tick();  // the job on the wire has its next firing wait too; the other's is skipped
  await_load(1, 2);
  capture.clear();
  run(manager->shutdown());
  EXPECT_TRUE(capture.contains(
      "Dropped 2 waiting event creations at shutdown; 1 were already sent and may have been "
      "created"));
  EXPECT_TRUE(capture.messages(log::Level::Warn).empty());
  EXPECT_TRUE(capture.messages(log::Level::Error).empty());
  EXPECT_EQ(server.requests().size(), 1u);
  // Dropped, not failed: neither the firings nor their attempts count as failures.
  EXPECT_EQ(testing::sample(*metrics, "ondrel_firings_total",
                            {{"kind", "interval"}, {"outcome", "failed"}}),
            0);
  EXPECT_EQ(testing::sample(*metrics, "ondrel_event_attempts_total", {{"result", "no_answer"}}), 0);
}
// In a group, a standby's firings come due as the holder's do but create nothing; they are
// counted, and the first firing after the lease is won creates its event.
TEST_F(TimerManagerTest, AStandbysFiringsAreCountedAndCreateNothing) {
  auto activity = std::make_shared<testing::SwitchedRight>();
  auto owned = JobScheduler::create(pool.get_executor(), clock).value();
  ASSERT_TRUE(owned->start());
  auto standby = std::make_shared<TimerManager>(client, std::move(owned), pool.get_executor(),
                                                clock, metrics, activity);
  ASSERT_TRUE(run(standby->start_timer(7, Interval{1, TimeUnit::Seconds})));
  const auto standby_firings = [&] {
    return testing::sample(*metrics, "ondrel_firings_total",
                           {{"kind", "interval"}, {"outcome", "standby"}});
  };
  await_true([&] { return scheduler_asleep(*clock); });
  tick(*clock, 2);
  await_true([&] { return standby_firings() == 2; });
  EXPECT_TRUE(server.requests().empty());

  activity->on = true;
  tick(*clock);
  await_events(1);
  EXPECT_EQ(standby_firings(), 2);
  run(standby->close());
}

// A standby over a window of a minute, with the lease not yet held.
class CatchUpTest : public TimerManagerTest {
 protected:
  void SetUp() override {
    TimerManagerTest::SetUp();
    auto owned = JobScheduler::create(pool.get_executor(), clock).value();
    ASSERT_TRUE(owned->start());
    standby = std::make_shared<TimerManager>(client, std::move(owned), pool.get_executor(), clock,
                                             metrics, activity);
    standby->set_catch_up_window(60s);
  }
  void TearDown() override {
    run(standby->close());
    TimerManagerTest::TearDown();
  }
  std::vector<std::string> keys() {
    std::vector<std::string> seen;
    for (const Recorded& request : server.requests()) {
      seen.push_back(request.idempotency_key.value_or(""));
    }
    return seen;
  }

  std::shared_ptr<testing::SwitchedRight> activity = std::make_shared<testing::SwitchedRight>();
  std::shared_ptr<TimerManager> standby;
};

// The failover gap: a cron due time that came while standing by is sent once the lease is
// won, with that second's key and a payload that says when it was due; a second catch-up, and
// the scheduler's next firing, send nothing twice.
TEST_F(CatchUpTest, ACronDueTimeMissedWhileStandingByIsSentOnceWhenTheLeaseIsWon) {
  ASSERT_TRUE(run(standby->start_timer(5, Cron{.expression = "*/10 * * * * *"})));
  await_true([&] { return scheduler_asleep(*clock); });
  tick(*clock, 25);  // due at 12:00:10 and 12:00:20, both standing by
  EXPECT_TRUE(server.requests().empty());

  activity->on = true;
  EXPECT_EQ(standby->catch_up(), 1u);
  await_events(1);
  EXPECT_EQ(keys(), (std::vector<std::string>{R"("core.crontimer:5:2025-06-01T12:00:20Z")"}));
  EXPECT_THAT(server.requests()[0].body,
              HasSubstr(R"("scheduled_at":"2025-06-01T12:00:20+00:00")"));
  EXPECT_THAT(server.requests()[0].body,
              HasSubstr(R"("fired_at":"2025-06-01T12:00:25.250+00:00")"));
  EXPECT_THAT(server.requests()[0].body,
              HasSubstr(R"("next_fire_at":"2025-06-01T12:00:30+00:00")"));
  EXPECT_EQ(standby->catch_up(), 0u);

  tick(*clock, 5);
  await_events(2);
  EXPECT_EQ(keys()[1], R"("core.crontimer:5:2025-06-01T12:00:30Z")");
  EXPECT_EQ(standby->catch_up(), 0u);  // sent by the scheduler while holding
}

// What this process sent is not sent again, also after a restart with the same parameters.
TEST_F(CatchUpTest, NothingSentIsSentAgain) {
  activity->on = true;
  ASSERT_TRUE(run(standby->start_timer(5, Cron{.expression = "*/10 * * * * *"})));
  await_true([&] { return scheduler_asleep(*clock); });
  tick(*clock, 10);
  await_events(1);
  ASSERT_TRUE(run(standby->start_timer(5, Cron{.expression = "*/10 * * * * *"})));
  EXPECT_EQ(standby->catch_up(), 0u);
  settle();
  EXPECT_EQ(server.requests().size(), 1u);
}

// An interval's rhythm starts with its timer: no firing of it is owed.
TEST_F(CatchUpTest, IntervalsAreNeverCaughtUp) {
  ASSERT_TRUE(run(standby->start_timer(6, Interval{1, TimeUnit::Seconds})));
  await_true([&] { return scheduler_asleep(*clock); });
  tick(*clock, 3);
  activity->on = true;
  EXPECT_EQ(standby->catch_up(), 0u);
  settle();
  EXPECT_TRUE(server.requests().empty());
}

// A one-shot whose time passed within the window starts and fires at once, keyed by its due
// second, instead of being refused; before the window it is refused as it always was.
TEST_F(CatchUpTest, AOneShotPassedWithinTheWindowStartsAndFiresOnce) {
  activity->on = true;
  ASSERT_TRUE(run(standby->start_timer(8, DateTime{noon_plus(-30, 500'000'000)})));
  await_events(1);
  EXPECT_EQ(keys(), (std::vector<std::string>{R"("core.datetimetimer:8:2025-06-01T11:59:31Z")"}));
  EXPECT_THAT(server.requests()[0].body, HasSubstr(R"("delay_ms":29750)"));
  EXPECT_EQ(standby->catch_up(), 0u);

  const Result<void> refused = run(standby->start_timer(9, DateTime{noon_plus(-61)}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "DateTime timer fire_at must be in the future");
  settle();
  EXPECT_EQ(server.requests().size(), 1u);
}

// A one-shot started while standing by fires for nothing; the lease won, it is owed.
TEST_F(CatchUpTest, AOneShotThatFiredWhileStandingByIsOwedOnceTheLeaseIsWon) {
  ASSERT_TRUE(run(standby->start_timer(8, DateTime{noon_plus(-10)})));
  await_true([&] {
    return testing::sample(*metrics, "ondrel_firings_total",
                           {{"kind", "datetime"}, {"outcome", "standby"}}) == 1;
  });
  activity->on = true;
  standby->arm_catch_up();
  standby->listing_ended(false);  // stays armed: a listing was incomplete
  await_events(1);
  standby->listing_ended(true);
  standby->listing_ended(true);  // no longer armed
  settle();
  EXPECT_EQ(keys(), (std::vector<std::string>{R"("core.datetimetimer:8:2025-06-01T11:59:50Z")"}));
}

// Without a window nothing changes: a passed one-shot is refused and nothing is caught up.
TEST_F(TimerManagerTest, WithoutAWindowNothingIsCaughtUp) {
  EXPECT_FALSE(start(8, DateTime{noon_plus(-1)}));
  ASSERT_TRUE(start(5, Cron{.expression = "* * * * * *"}));
  manager->arm_catch_up();
  manager->listing_ended(true);
  EXPECT_EQ(manager->catch_up(), 0u);
  settle();
  EXPECT_TRUE(server.requests().empty());
}

// The right is asked again just before each attempt goes on the wire: a lease lost while a
// creation paused before its retry keeps the retry off the wire, and the firing counts as a
// standby's, not as failed.
TEST_F(TimerManagerTest, ARetryAfterTheLeaseWasLostIsHeldBackAndCountedAsStandby) {
  auto right = std::make_shared<testing::SwitchedRight>(true);
  server.handle("POST", "/api/v1/events", [right](const Recorded&) {
    right->on = false;  // lost while the platform answers
    return Reply{503, R"({"error": "busy"})"};
  });
  auto owned = JobScheduler::create(pool.get_executor(), clock).value();
  ASSERT_TRUE(owned->start());
  auto holder = std::make_shared<TimerManager>(client, std::move(owned), pool.get_executor(), clock,
                                               metrics, right);
  ASSERT_TRUE(run(holder->start_timer(7, Interval{1, TimeUnit::Seconds})));
  const auto firings = [&](const char* outcome) {
    return testing::sample(*metrics, "ondrel_firings_total",
                           {{"kind", "interval"}, {"outcome", outcome}});
  };
  await_true([&] { return scheduler_asleep(*clock); });
  tick(*clock);
  await_true([&] { return firings("standby") == 1; });
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(firings("failed"), 0);
  EXPECT_EQ(firings("created"), 0);
  run(holder->close());
}

}  // namespace
}  // namespace ondrel
