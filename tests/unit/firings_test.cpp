/*
 * Runs interval, cron and one-shot firings against a local HTTP server and compares the request
 * bodies, log lines and counters they leave behind. A test sets the server's replies first, then
 * runs the coroutine that fire() returns to its end, and reads the server's record and the log
 * capture afterwards. Both of these pile up, so tests with several cases clear the capture and
 * look at the last request or at the growth in number. The later fixture adds a gate, a monitor
 * and metrics, to show when a second firing of the same job may wait beside the first.
 */
#include "timers/firings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <mutex>
#include <numeric>
#include <set>

#include "platform/log.hpp"
#include "platform/runtime/manual_clock.hpp"
#include "unit/api_test_server.hpp"
#include "unit/metric_samples.hpp"

namespace ondrel {
namespace {

using testing::ApiTestServer;
using testing::Recorded;
using testing::RecordingClock;
using testing::Reply;
using testing::run_on_loop;

// No expected request body holds this id; the cron test sees it handed to the next-due query and
// named in that query's warning.
constexpr std::string_view kJobId = "0f8e2a9c-3b1d-4c5e-9a7f-1e2d3c4b5a69";
// What a 403 answer is reported as. The tests use it as a format string, with the trigger ref
// filling its one placeholder.
constexpr std::string_view kPermissionError =
    "Insufficient permissions to create event for trigger ref '{}'. This sensor token may not be "
    "authorized for this trigger type.";

// 2025-06-01T12:00:00Z moved by whole seconds and a fraction.
Instant noon_plus(std::int64_t seconds, std::uint32_t nanos = 0) {
  // The fraction is added to the second, before noon too: noon_plus(-1, 900'000'000) is
  // 11:59:59.900, not 11:59:58.100.
  return *Instant::from_unix(1'748'779'200 + seconds, nanos);
}

Reply created(std::int64_t id) {
  // Doubled braces are fmt's escape for single ones: id 101 gives {"data": {"id": 101}}.
  return {201, fmt::format(R"({{"data": {{"id": {}}}}})", id)};
}

// An answer the client tries again: a creation that meets nothing else sends three requests before
// it fails.
const Reply kDown{500, "down"};

class FiringTest : public ::testing::Test {
 protected:
  // The order of these members matters: the client is built from the server's URL and the pauses,
  // and the context from the client and the clock.
  ApiTestServer server;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(noon_plus(0));
  // The retry waits are slept on this clock, so they return at once.
  std::shared_ptr<RecordingClock> pauses = std::make_shared<RecordingClock>();
  std::shared_ptr<ApiClient> client =
      ApiClient::create(server.url(), "sensor-token", http::Options{}, pauses).value();
  // What a firing reads outside a timer manager: the client and the clock.
  std::shared_ptr<const TimerContext> context = std::make_shared<const TimerContext>(
      TimerContext{.client = client, .clock = clock, .monitor = {}, .counters = {}});
  // Takes in Info and what is above it; the tests read warnings and errors from it as well.
  log::Capture capture{log::Level::Info};

  void reply_with(std::vector<Reply> replies) {
    // When more requests come than there are replies, the last reply is given again, so {kDown}
    // alone answers all three attempts of a creation.
    server.script("POST", "/api/v1/events", std::move(replies));
  }

  // Holds the body of each request since the server started, retries included, which is why tests
  // with several cases look at back().
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const Recorded& request : server.requests()) {
      out.push_back(request.body);
    }
    return out;
  }
};

std::string interval_body(int count, std::string_view fired_at) {
  // Compared as text, so the order of the keys counts. Rule 42 and 7200 seconds are fixed here and
  // must match the firing under test.
  return fmt::format(
      R"({{"trigger_ref":"core.intervaltimer","payload":{{"execution_count":{},)"
      R"("fired_at":"{}","interval_seconds":7200,"sensor_ref":"core.interval_timer_sensor",)"
      R"("type":"interval"}},"trigger_instance_id":"rule_42"}})",
      count, fired_at);
}

TEST_F(FiringTest, IntervalFiringsCountEveryCallFailedOnesIncluded) {
  // The first firing takes 101, the second uses up the three failures, and the third takes 103.
  reply_with({created(101), kDown, kDown, kDown, created(103)});
  // A quarter of a second past noon, so that the bodies show the fraction being kept.
  clock->advance(std::chrono::milliseconds(250));
  IntervalFiring firing(context, 42, 7200);
  for (int i = 0; i < 3; ++i) {
    run_on_loop(firing.fire(kJobId, nullptr));
    clock->advance(std::chrono::hours(2));
  }

  // The three attempts of the second firing send the same body: a retry takes neither a new count
  // nor a new time.
  const std::string failed = interval_body(2, "2025-06-01T14:00:00.250+00:00");
  EXPECT_EQ(bodies(), (std::vector<std::string>{
                          interval_body(1, "2025-06-01T12:00:00.250+00:00"),
                          failed,
                          failed,
                          failed,
                          interval_body(3, "2025-06-01T16:00:00.250+00:00"),
                      }));
  for (const Recorded& request : server.requests()) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/v1/events");
    EXPECT_EQ(request.authorization, "Bearer sensor-token");
    EXPECT_EQ(request.content_type, "application/json");
  }
  EXPECT_EQ(capture.messages(log::Level::Info),
            (std::vector<std::string>{
                "Event created successfully: id=101, trigger_ref=core.intervaltimer",
                "Interval timer fired for rule 42 (count: 1), created event 101",
                "Event created successfully: id=103, trigger_ref=core.intervaltimer",
                "Interval timer fired for rule 42 (count: 3), created event 103",
            }));
  const std::vector<std::string> errors = capture.messages(log::Level::Error);
  // Three refused attempts and the firing's own closing line.
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors.back(),
            "Failed to create event for rule 42 interval timer: "
            "Failed to create event: 500 Internal Server Error - down");
}

// Firings of one job may overlap; each keeps the number it took when it was called, however
// its work is ordered against the others.
TEST_F(FiringTest, TheCountIsTakenWhenTheFiringIsCalled) {
  reply_with({created(1)});
  IntervalFiring firing(context, 42, 7200);
  // An asio awaitable does not start until it is awaited or spawned. A count taken inside the
  // coroutine would follow the order of running, and the second firing, run first here, would send
  // 1.
  asio::awaitable<void> first = firing.fire(kJobId, nullptr);
  asio::awaitable<void> second = firing.fire(kJobId, nullptr);
  run_on_loop(std::move(second));
  run_on_loop(std::move(first));
  const std::vector<std::string> sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json::Value::parse(sent[0])["payload"]["execution_count"], 2);
  EXPECT_EQ(json::Value::parse(sent[1])["payload"]["execution_count"], 1);
}

TEST_F(FiringTest, CronFiringsReportTheNextDueTimeOrUnknown) {
  struct Case {
    // May be null, as in the last case; the firing then reports "unknown" without a warning.
    NextDueQuery next_due;
    std::string next_fire_at;
    std::vector<std::string> warnings;
  };
  const std::string warning =
      fmt::format("Failed to get next tick for cron job {}: no such job", kJobId);
  std::vector<std::string> asked;
  // The returned query keeps its own copy of the answer but refers to the list of asked ids, which
  // has to outlive it.
  const auto answer = [&asked](Result<std::optional<Instant>> due) -> NextDueQuery {
    return [&asked, due](std::string_view job_id) {
      asked.emplace_back(job_id);
      return due;
    };
  };
  const Case cases[] = {
      {answer(noon_plus(300)), "2025-06-01T12:05:00+00:00", {}},
      {answer(std::nullopt), "unknown", {}},
      {answer(fail("no such job")), "unknown", {warning}},
      {nullptr, "unknown", {}},
  };
  // One firing serves all four cases, so its count runs from 1 to 4 and matches the event ids 201
  // to 204.
  CronFiring firing(context, 42, "0 */5 * * * *", "UTC");
  int count = 0;
  for (const Case& c : cases) {
    ++count;
    SCOPED_TRACE(c.next_fire_at + " " + std::to_string(count));
    capture.clear();
    reply_with({created(200 + count)});
    run_on_loop(firing.fire(kJobId, c.next_due));

    // The clock stands at noon throughout, so fired_at and scheduled_at read alike.
    EXPECT_EQ(bodies().back(),
              fmt::format(R"({{"trigger_ref":"core.crontimer","payload":{{"execution_count":{},)"
                          R"("expression":"0 */5 * * * *","fired_at":"2025-06-01T12:00:00+00:00",)"
                          R"("next_fire_at":"{}","scheduled_at":"2025-06-01T12:00:00+00:00",)"
                          R"("sensor_ref":"core.interval_timer_sensor","timezone":"UTC",)"
                          R"("type":"cron"}},"trigger_instance_id":"rule_42"}})",
                          count, c.next_fire_at));
    EXPECT_EQ(capture.messages(log::Level::Warn), c.warnings);
    EXPECT_EQ(capture.messages(log::Level::Info).back(),
              fmt::format("Cron timer fired for rule 42 (count: {}), created event {}", count,
                          200 + count));
  }
  // Four cases but three questions: the null query is not called.
  EXPECT_EQ(asked, std::vector<std::string>(3, std::string(kJobId)));
}

TEST_F(FiringTest, CronFiringsCarryTheRulesTimeZone) {
  CronFiring firing(context, 7, "0 0 9 * * MON-FRI", "Europe/Berlin");
  reply_with({created(301)});
  run_on_loop(firing.fire(kJobId, nullptr));
  // Parsed, not compared as text, because just two of the fields matter here; both must arrive
  // exactly as the rule gave them.
  const json::Value payload = json::Value::parse(bodies().back())["payload"];
  EXPECT_EQ(payload["timezone"], "Europe/Berlin");
  EXPECT_EQ(payload["expression"], "0 0 9 * * MON-FRI");
}

TEST_F(FiringTest, OneShotFiringsReportTheirDelayInWholeMilliseconds) {
  struct Case {
    Instant fire_at;
    Instant now;
    std::string fire_at_text;
    std::string fired_at_text;
    // The time from due to fired, held at 0 when the firing is early: the second case comes 100 ms
    // before its time and reports 0, not -100.
    int delay_ms;
  };
  // The expected texts also fix how fractions are printed: none for a whole second, three digits
  // for milliseconds and six for microseconds.
  const Case cases[] = {
      {noon_plus(0), noon_plus(1, 500'000'000), "2025-06-01T12:00:00+00:00",
       "2025-06-01T12:00:01.500+00:00", 1500},
      // Due times are whole seconds, so a firing can come before its time.
      {noon_plus(0), noon_plus(-1, 900'000'000), "2025-06-01T12:00:00+00:00",
       "2025-06-01T11:59:59.900+00:00", 0},
      // 0.2 ms apart, but each side is cut to whole milliseconds first: 1 - 0.
      {noon_plus(0, 900'000), noon_plus(0, 1'100'000), "2025-06-01T12:00:00.000900+00:00",
       "2025-06-01T12:00:00.001100+00:00", 1},
  };
  reply_with({created(5)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fired_at_text);
    capture.clear();
    // Each case needs its own present moment, so it gets its own clock and context; the client and
    // its server are shared.
    auto clock_at_now = std::make_shared<ManualClock>(c.now);
    OneShotFiring firing(
        std::make_shared<const TimerContext>(
            TimerContext{.client = client, .clock = clock_at_now, .monitor = {}, .counters = {}}),
        7, c.fire_at);
    run_on_loop(firing.fire(kJobId, nullptr));

    EXPECT_EQ(bodies().back(),
              fmt::format(R"({{"trigger_ref":"core.datetimetimer","payload":{{"delay_ms":{},)"
                          R"("fire_at":"{}","fired_at":"{}",)"
                          R"("sensor_ref":"core.interval_timer_sensor","timezone":"UTC",)"
                          R"("type":"one_shot"}},"trigger_instance_id":"rule_7"}})",
                          c.delay_ms, c.fire_at_text, c.fired_at_text));
    EXPECT_EQ(capture.messages(log::Level::Info),
              (std::vector<std::string>{
                  "Event created successfully: id=5, trigger_ref=core.datetimetimer",
                  "DateTime timer fired for rule 7, created event 5",
                  "One-shot timer completed for rule 7",
              }));
  }
}

TEST_F(FiringTest, AFailedCreationIsLoggedOnceByTheFiringOfEachKind) {
  auto interval = std::make_shared<IntervalFiring>(context, 42, 60);
  auto cron = std::make_shared<CronFiring>(context, 42, "* * * * * *", "UTC");
  auto one_shot = std::make_shared<OneShotFiring>(context, 42, noon_plus(0));
  struct Case {
    std::function<asio::awaitable<void>()> fire;
    Reply reply;
    // A 403 is final after one request, while a 500 is tried three times.
    std::size_t requests;
    std::string error;
    // Empty unless the case says otherwise. The one-shot logs that it completed even when its
    // event could not be created, as it has no later run.
    std::vector<std::string> infos = {};
  };
  const Case cases[] = {
      {[interval] { return interval->fire(kJobId, nullptr); },
       {403, "no"},
       1,
       "Failed to create event for rule 42 interval timer: " +
           fmt::format(kPermissionError, "core.intervaltimer")},
      {[cron] { return cron->fire(kJobId, nullptr); }, kDown, 3,
       "Failed to create event for rule 42 cron timer: "
       "Failed to create event: 500 Internal Server Error - down"},
      {[cron] { return cron->fire(kJobId, nullptr); },
       {403, "no"},
       1,
       "Failed to create event for rule 42 cron timer: " +
           fmt::format(kPermissionError, "core.crontimer")},
      {[one_shot] { return one_shot->fire(kJobId, nullptr); },
       kDown,
       3,
       "Failed to create event for rule 42 datetime timer: "
       "Failed to create event: 500 Internal Server Error - down",
       {"One-shot timer completed for rule 42"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    capture.clear();
    reply_with({c.reply});
    // The server's record runs on from case to case, so what counts is how much it grew.
    const std::size_t before = server.requests().size();
    run_on_loop(c.fire());

    EXPECT_EQ(server.requests().size(), before + c.requests);
    const std::vector<std::string> errors = capture.messages(log::Level::Error);
    // The client logs each refused attempt itself; the firing adds one line of its own.
    ASSERT_EQ(errors.size(), c.requests + 1);
    EXPECT_EQ(errors.back(), c.error);
    EXPECT_EQ(capture.messages(log::Level::Info), c.infos);
  }
}

// All firings share one counter and call fire() on four threads at once. An increment that lost
// another's update would show as a number sent twice and another missing.
TEST_F(FiringTest, ConcurrentFiringsOfOneJobEachReportADifferentCount) {
  reply_with({created(1)});
  constexpr int kFirings = 16;
  auto firing = std::make_shared<IntervalFiring>(context, 42, 1);
  asio::thread_pool pool(4);
  std::vector<std::future<void>> done;
  for (int i = 0; i < kFirings; ++i) {
    // The task keeps the firing alive until its work ends, as a scheduler's task would.
    done.push_back(asio::co_spawn(
        pool, [firing]() -> asio::awaitable<void> { co_await firing->fire(kJobId, nullptr); },
        asio::use_future));
  }
  for (std::future<void>& firing_done : done) {
    // get() waits for the work to end and rethrows what it threw, so an exception in a firing
    // fails the test.
    firing_done.get();
  }
  pool.join();
  std::vector<int> counts;
  for (const std::string& body : bodies()) {
    counts.push_back(json::Value::parse(body)["payload"]["execution_count"].get<int>());
  }
  // The order of arrival is left to the threads; sorted, the counts must be exactly 1 to 16.
  std::sort(counts.begin(), counts.end());
  std::vector<int> expected(kFirings);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(counts, expected);
}

// A creation called off is no failure for any kind: a stop of its timer withdraws it before
// it is sent, a shutdown cancels its task (here before it even ran). Neither sends, neither
// logs an outcome; only the shutdown's counts as dropped.
TEST_F(FiringTest, ACreationCalledOffIsNoFailureOfAnyKind) {
  reply_with({created(1)});
  auto interval = std::make_shared<IntervalFiring>(context, 42, 60);
  auto cron = std::make_shared<CronFiring>(context, 42, "* * * * * *", "UTC");
  auto one_shot = std::make_shared<OneShotFiring>(context, 42, noon_plus(0));
  using Fire = std::function<asio::awaitable<void>(FiringTurn)>;
  // Each entry holds its firing by shared_ptr, so the coroutine it returns has a live object
  // behind it while the loop runs.
  const Fire kinds[] = {
      [interval](FiringTurn turn) { return interval->fire(kJobId, nullptr, std::move(turn)); },
      [cron](FiringTurn turn) { return cron->fire(kJobId, nullptr, std::move(turn)); },
      [one_shot](FiringTurn turn) { return one_shot->fire(kJobId, nullptr, std::move(turn)); },
  };
  enum class CallOff { timer_stopped, task_cancelled };
  for (const CallOff how : {CallOff::timer_stopped, CallOff::task_cancelled}) {
    for (std::size_t kind = 0; kind < std::size(kinds); ++kind) {
      SCOPED_TRACE(
          fmt::format("kind {}, {}", kind, how == CallOff::timer_stopped ? "stop" : "task"));
      capture.clear();
      // Each round has its own loop, gate, monitor and metrics, so the expected counts start from
      // zero.
      asio::io_context io;
      auto metrics = std::make_shared<SensorMetrics>();
      auto gate = std::make_shared<FiringGate>();
      auto monitor = std::make_shared<FiringMonitor>(io.get_executor(), clock, nullptr);
      // All three kinds count on the interval kind's counters here, so one label serves for the
      // checks below.
      auto counted = std::make_shared<const TimerContext>(
          TimerContext{.client = client,
                       .clock = clock,
                       .monitor = monitor,
                       .counters = {metrics, &metrics->firings(TimerKind::interval)}});
      std::optional<FiringTurn> turn = admit_firing(gate, counted, 42, noon_plus(0).unix_seconds());
      ASSERT_TRUE(turn);
      asio::cancellation_signal cancel;
      // The loop has not run yet, so the coroutine is merely queued and both ways of calling off
      // come before its first step.
      auto done = asio::co_spawn(io, kinds[kind](std::move(*turn)),
                                 asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
      if (how == CallOff::timer_stopped) {
        gate->stop();
      } else {
        cancel.emit(asio::cancellation_type::terminal);
      }
      io.run();
      try {
        done.get();
      } catch (const std::system_error&) {
        // A task cancelled before it ran ends at its first wait: asio's rule.
      }

      // No round may send, so the record of the whole test stays empty and needs no earlier count
      // to compare with.
      EXPECT_TRUE(server.requests().empty());
      EXPECT_TRUE(capture.messages(log::Level::Error).empty());
      EXPECT_TRUE(capture.messages(log::Level::Info).empty());
      // A cancelled firing counts among those still waiting, not among the sent ones, as its
      // request had not gone on the wire.
      EXPECT_EQ(monitor->drops().waiting, how == CallOff::task_cancelled ? 1u : 0u);
      EXPECT_EQ(monitor->drops().sent, 0u);
      for (const char* outcome : {"created", "failed"}) {
        EXPECT_EQ(testing::sample(*metrics, "ondrel_firings_total",
                                  {{"kind", "interval"}, {"outcome", outcome}}),
                  0)
            << outcome;
      }
      // A stop is lasting, so the gate refuses from then on. A cancelled task gives its place
      // back, and the next firing is admitted.
      EXPECT_EQ(gate->enter(), how == CallOff::timer_stopped ? FiringGate::Entry::stopped
                                                             : FiringGate::Entry::admitted);
    }
  }
}

// A job's firings as a timer manager lets them through: one gate, counted on the interval
// kind's counters, and a monitor that reports skips on a loop of its own.
class JobFiringTest : public FiringTest {
 protected:
  void TearDown() override {
    // Stopping the monitor is a coroutine on this loop, which nothing else in the fixture runs. It
    // has to finish here, while the loop and the monitor still exist.
    asio::co_spawn(io, monitor->stop(), asio::detached);
    io.run();
  }

  // The job's firing due `second` seconds after noon comes due; admitted, it is kept.
  void come_due(std::int64_t second) {
    std::optional<FiringTurn> turn =
        admit_firing(gate, counted, 42, noon_plus(second).unix_seconds());
    // The test, the server's handler and the pause callback all come through here, perhaps on
    // different threads, so both lists are touched under the lock.
    std::lock_guard lock(mutex);
    // Skipped firings are noted too, so the list tells the fate of each one in the order they came
    // due.
    admitted.push_back(turn.has_value());
    if (turn) {
      kept.push_back(std::make_unique<FiringTurn>(std::move(*turn)));
    }
  }
  FiringTurn take_first() {
    std::lock_guard lock(mutex);
    // There must be a kept turn: a caller first lets a firing come due that the gate admits, as
    // front() of an empty vector is undefined.
    FiringTurn turn(std::move(*kept.front()));
    kept.erase(kept.begin());
    return turn;
  }
  double firings(const char* outcome) const {
    return testing::sample(*metrics, "ondrel_firings_total",
                           {{"kind", "interval"}, {"outcome", outcome}})
        .value_or(-1);
  }

  std::shared_ptr<SensorMetrics> metrics = std::make_shared<SensorMetrics>();
  asio::io_context io;
  std::shared_ptr<FiringGate> gate = std::make_shared<FiringGate>();
  std::shared_ptr<FiringMonitor> monitor =
      std::make_shared<FiringMonitor>(io.get_executor(), clock, nullptr);
  std::shared_ptr<const TimerContext> counted = std::make_shared<const TimerContext>(
      TimerContext{.client = client,
                   .clock = clock,
                   .monitor = monitor,
                   .counters = {metrics, &metrics->firings(TimerKind::interval)}});
  std::mutex mutex;
  std::vector<bool> admitted;
  // Admitted turns not yet taken; one left here goes on holding the job's place. Held by pointer,
  // they can shift when the first is erased without FiringTurn having to be assignable.
  std::vector<std::unique_ptr<FiringTurn>> kept;
};

// A firing holds its job's waiting place while an attempt of it waits for its turn or pauses
// before a retry, so a firing due then is skipped; on the wire it holds nothing, so the next
// firing may wait meanwhile, and a retry that would then wait beside it is not made. Every
// attempt carries the key of the firing's rule and due second.
TEST_F(JobFiringTest, AFiringHoldsItsJobsPlaceThroughItsRetriesButNotOnTheWire) {
  struct Case {
    std::string_view name;
    std::vector<Reply> replies;
    // When the next firing comes due: while request N is on the wire, or in pause N.
    std::set<int> due_on_wire;
    std::set<int> due_in_pause;
    std::size_t requests;
    std::vector<bool> admitted;  // of the firings that came due meanwhile
    const char* outcome;
    // Whether a firing due after the creation ended is admitted: nothing holds the place.
    bool then_admitted;
  };
  // In the first case requests 1 to 3 fail, and the firings due in pauses 1 and 2 are skipped. In
  // the third, one comes due while request 1 is on the wire and is admitted; its kept turn then
  // holds the place, so the retry is dropped after one request and the firing due at second 2 is
  // skipped.
  const Case cases[] = {
      {"due in each pause", {kDown}, {}, {1, 2}, 3, {false, false}, "failed", true},
      {"due in the pause, then created", {kDown, created(7)}, {}, {1}, 2, {false}, "created", true},
      {"due on the wire of the first attempt", {kDown}, {1}, {}, 1, {true}, "failed", false},
      {"due on the wire of the last attempt", {kDown}, {3}, {}, 3, {true}, "failed", false},
      // The creation's end must not free the place the next firing holds by then.
      {"due on the wire of a success", {created(7)}, {1}, {}, 1, {true}, "created", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // Requests and counters add up over the cases, so each case compares with what stood before
    // it.
    const std::size_t before = server.requests().size();
    const double outcomes_before = firings(c.outcome);
    const double skipped_before = firings("skipped");
    capture.clear();
    {
      std::lock_guard lock(mutex);
      admitted.clear();
    }
    // Counted from the server's handler, which need not run on the test's thread.
    std::atomic<int> requests = 0;
    server.handle("POST", "/api/v1/events", [&](const Recorded&) {
      const int number = ++requests;
      if (c.due_on_wire.contains(number)) {
        come_due(1);
      }
      // Requests past the end of the list get the last reply. With {kDown, created(7)}, request 2
      // takes index 1; with {kDown}, request 3 takes min(3, 1) - 1 = 0.
      const Reply& reply = c.replies[std::min<std::size_t>(number, c.replies.size()) - 1];
      return reply;
    });
    std::atomic<int> waits = 0;
    pauses->on_wait([&](std::chrono::milliseconds) {
      if (c.due_in_pause.contains(++waits)) {
        come_due(1);
      }
    });
    // The firing under test comes due first, so that its turn is at the front of the kept ones
    // when take_first() runs.
    come_due(0);
    IntervalFiring firing(context, 42, 1);
    run_on_loop(firing.fire(kJobId, nullptr, take_first()));

    const std::vector<Recorded> sent = server.requests();
    ASSERT_EQ(sent.size(), before + c.requests);
    for (std::size_t i = before; i < sent.size(); ++i) {
      // The inner quotes belong to the expected key. Its time is the due second, 0, on all
      // attempts; the firing due at second 1 is kept and not run, so no key of its own appears.
      EXPECT_EQ(sent[i].idempotency_key, R"("core.intervaltimer:42:2025-06-01T12:00:00Z")");
    }
    {
      std::lock_guard lock(mutex);
      // The first entry is the firing under test itself, admitted at the start, and is left out.
      EXPECT_EQ(std::vector<bool>(admitted.begin() + 1, admitted.end()), c.admitted);
    }
    EXPECT_EQ(firings(c.outcome), outcomes_before + 1);
    // Each refusal at the gate must raise the skipped counter by one: two in the first case, none
    // where the firing came due on the wire.
    const auto skips = static_cast<double>(std::count(c.admitted.begin(), c.admitted.end(), false));
    EXPECT_EQ(firings("skipped"), skipped_before + skips);
    // Just this case has a retry to give up. On the wire of the third attempt none is left, and a
    // success needs none.
    EXPECT_EQ(capture.contains("Event creation for rule 42 not retried: the rule's next firing "
                               "waits for its turn"),
              c.name == "due on the wire of the first attempt");
    // The creation has ended. This firing is refused only where one admitted meanwhile is still
    // kept and holds the place.
    come_due(2);
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(admitted.back(), c.then_admitted);
      kept.clear();  // frees the place for the next case
    }
    // The callback refers to this case's locals, which end with the loop's body, so it is taken
    // off before they go.
    pauses->on_wait(nullptr);
  }
}

}  // namespace
}  // namespace ondrel
