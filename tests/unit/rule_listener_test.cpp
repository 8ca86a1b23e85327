#include "lifecycle/listener.hpp"

#include "lifecycle/delivery.hpp"
#include "lifecycle/resync.hpp"
#include "lifecycle/timer_start.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "platform/log.hpp"
#include "platform/runtime/manual_clock.hpp"
#include "unit/api_test_server.hpp"
#include "unit/metric_samples.hpp"

namespace ondrel {
namespace {

using testing::ApiTestServer;
using ::testing::HasSubstr;

TEST(MaskBrokerUrl, HidesCredentialsUpToTheLastAtOfTheAuthority) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"amqp://guest:guest@127.0.0.1:5672/%2f", "amqp://***:***@127.0.0.1:5672/%2f"},
      {"amqps://user:p@ss@broker:5671/vhost", "amqps://***:***@broker:5671/vhost"},
      {"amqp://user@host", "amqp://***:***@host"},
      {"amqp://127.0.0.1:5672/", "***:***@***"},
      {"amqp://host/path@not-userinfo", "***:***@***"},
      // A password with a "/" or "#" ends the authority early: nothing of it is shown.
      {"amqp://user:pa/ss@host", "***:***@***"},
      {"amqp://user:p#ss@host", "***:***@***"},
      {"no scheme at all", "***:***@***"},
      {"", "***:***@***"},
  };
  for (const auto& [url, masked] : cases) {
    EXPECT_EQ(mask_broker_url(url), masked) << url;
  }
}

// The start procedure over a real timer manager and scheduler; nothing fires during a test.
class StartTimerForRuleTest : public ::testing::Test {
 protected:
  void TearDown() override {
    run(manager->close());
    pool.join();
  }
  Result<void> start(std::int64_t rule, std::string trigger, std::optional<json::Value> params) {
    return run(start_timer_for_rule(*manager, rule, std::move(trigger), std::move(params)));
  }
  template <typename T>
  T run(asio::awaitable<T> work) {
    return asio::co_spawn(pool, std::move(work), asio::use_future).get();
  }

  ApiTestServer server;
  asio::thread_pool pool{2};
  std::shared_ptr<TimerManager> manager =
      TimerManager::create(ApiClient::create(server.url(), "token", http::Options{}).value(),
                           pool.get_executor(), std::make_shared<ManualClock>())
          .value();
  log::Capture capture{log::Level::Info};
};

TEST_F(StartTimerForRuleTest, LogsTheParametersAndTheConfigurationItStarts) {
  ASSERT_TRUE(start(-5, "core.intervaltimer", json::Value{{"unit", "minutes"}, {"interval", 5}}));
  const auto messages = capture.messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0], R"(Parsing timer config for rule -5: trigger_ref='core.intervaltimer', )"
                         R"(params={"interval":5,"unit":"minutes"})");
  EXPECT_EQ(messages[1],
            "Starting timer for rule -5 with config: Interval { interval: 5, unit: Minutes }");
  EXPECT_EQ(messages.back(), "Timer started successfully for rule -5");

  // A quotation mark in a cron expression is escaped in the printed configuration; this one
  // then fails to parse, which does not change what was logged before.
  capture.clear();
  EXPECT_FALSE(start(6, "core.crontimer", json::Value{{"expression", "0 0 * * * * \"x"}}));
  EXPECT_TRUE(capture.contains(
      R"(Starting timer for rule 6 with config: Cron { expression: "0 0 * * * * \"x" })"));
}

TEST_F(StartTimerForRuleTest, EachFailureCarriesItsContext) {
  const Result<void> absent = start(1, "core.intervaltimer", std::nullopt);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "Timer trigger requires trigger_params but none provided");
  EXPECT_TRUE(capture.messages().empty());

  const Result<void> null_params = start(2, "core.intervaltimer", json::Value(nullptr));
  ASSERT_FALSE(null_params);
  EXPECT_EQ(null_params.error().message(), "Failed to parse trigger_params as TimerConfig");
  EXPECT_TRUE(capture.contains(
      "Parsing timer config for rule 2: trigger_ref='core.intervaltimer', params=null"));

  const Result<void> unknown = start(3, "core.timer", json::Value::object());
  ASSERT_FALSE(unknown);
  ASSERT_NE(unknown.error().cause(), nullptr);
  EXPECT_EQ(unknown.error().cause()->message(), "Unknown timer trigger type: core.timer");

  const Result<void> zero =
      start(4, "core.intervaltimer", json::Value{{"interval", 0}, {"unit", "seconds"}});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "Failed to start timer");
  EXPECT_EQ(zero.error().cause()->message(), "Interval must be greater than 0");
  EXPECT_FALSE(manager->job_of(4));
}

json::Value every(int seconds) {
  return json::Value{{"interval", seconds}, {"unit", "seconds"}};
}

Rule listed(std::int64_t id, json::Value params, bool enabled = true) {
  return Rule{.id = id, .trigger_params = std::move(params), .enabled = enabled};
}

// Running: 1 every 5 s, 2 every 10 s, 3 every 7 s, 5 every 9 s. The listing keeps 1, changes
// 2, disables 3, adds 4, names 5 and 6 with parameters that cannot be read, and drops 7.
TEST_F(StartTimerForRuleTest, ReconcilingTouchesOnlyWhatTheListingChanged) {
  for (const auto& [id, seconds] : {std::pair{1, 5}, {2, 10}, {3, 7}, {5, 9}, {7, 3}}) {
    ASSERT_TRUE(start(id, "core.intervaltimer", every(seconds)));
  }
  const std::optional<JobId> kept = manager->job_of(1);
  const std::optional<JobId> unreadable_kept = manager->job_of(5);
  std::vector<Rule> rules;
  rules.push_back(listed(1, every(5)));
  rules.push_back(listed(2, every(20)));
  rules.push_back(listed(3, every(7), false));
  rules.push_back(listed(4, every(2)));
  rules.push_back(listed(5, json::Value{{"interval", "soon"}}));
  rules.push_back(listed(6, json::Value(nullptr)));
  capture.clear();

  const ReconcileSummary summary = run(reconcile_with_listings(
      *manager, {Listing{.trigger_type = "core.intervaltimer", .rules = std::move(rules)}}, {},
      [] { return false; }));

  EXPECT_EQ(summary,
            (ReconcileSummary{.started = 1, .restarted = 1, .stopped = 2, .unchanged = 2}));
  EXPECT_EQ(manager->job_of(1), kept) << "an unchanged timer keeps its job, so its phase";
  EXPECT_EQ(manager->job_of(5), unreadable_kept) << "unreadable parameters change nothing";
  EXPECT_TRUE(manager->job_of(4));
  EXPECT_FALSE(manager->job_of(3));
  EXPECT_FALSE(manager->job_of(6));
  EXPECT_FALSE(manager->job_of(7));
  const auto snapshot = manager->snapshot();
  EXPECT_EQ(snapshot.at(2), (TimerConfig{Interval{.interval = 20, .unit = TimeUnit::Seconds}}));
  EXPECT_EQ(snapshot.size(), 4u);
  EXPECT_TRUE(capture.contains(
      "Failed to start timer for rule 6: Failed to parse trigger_params as TimerConfig"));
}

// Running: 1 and 2 every 5 s, 5 every 3 s. The listing changes 1, adds 3, 4 and 6 and drops
// 2 and 5; messages handled since it was asked for decided 1, 2 and 3, and 6 is decided while
// the plan is carried out. The listing changes 4 and 5 alone.
TEST_F(StartTimerForRuleTest, ReconcilingLeavesAloneWhatANewerMessageDecided) {
  for (const auto& [id, seconds] : {std::pair{1, 5}, {2, 5}, {5, 3}}) {
    ASSERT_TRUE(start(id, "core.intervaltimer", every(seconds)));
  }
  std::vector<Rule> rules;
  rules.push_back(listed(1, every(10)));
  rules.push_back(listed(3, every(2)));
  rules.push_back(listed(4, every(2)));
  rules.push_back(listed(6, every(2)));
  int asked_of_6 = 0;
  const auto decided = [&asked_of_6](std::int64_t id) {
    if (id == 6) {
      return ++asked_of_6 > 1;  // no longer at the rule's own step
    }
    return id == 1 || id == 2 || id == 3;
  };

  const ReconcileSummary summary = run(reconcile_with_listings(
      *manager, {Listing{.trigger_type = "core.intervaltimer", .rules = std::move(rules)}}, {},
      [] { return false; }, decided));

  EXPECT_EQ(summary, (ReconcileSummary{.started = 1, .restarted = 0, .stopped = 1}));
  const auto snapshot = manager->snapshot();
  EXPECT_EQ(snapshot.at(1), (TimerConfig{Interval{.interval = 5, .unit = TimeUnit::Seconds}}));
  EXPECT_TRUE(snapshot.contains(2));
  EXPECT_FALSE(snapshot.contains(3));
  EXPECT_TRUE(snapshot.contains(4));
  EXPECT_FALSE(snapshot.contains(5));
  EXPECT_FALSE(snapshot.contains(6));
}

json::Value cron(std::string expression) {
  return json::Value{{"expression", std::move(expression)}};
}

json::Value once(std::string fire_at) {
  return json::Value{{"fire_at", std::move(fire_at)}};
}

// Running: 1 every 5 s, 2 and 3 cron, 4 once, 5 cron. The interval listing keeps 1, adds 6,
// names 5 disabled and 7; the cron listing failed; the date-time listing drops 4 and names 7
// again, which it then takes.
TEST_F(StartTimerForRuleTest, ReconcilingListingsOfSeveralTypesKeepsWhatAFailedOneRuns) {
  ASSERT_TRUE(start(1, "core.intervaltimer", every(5)));
  ASSERT_TRUE(start(2, "core.crontimer", cron("0 0 * * * *")));
  ASSERT_TRUE(start(3, "core.crontimer",
                    json::Value{{"expression", "0 0 9 * * *"}, {"timezone", "Europe/Berlin"}}));
  ASSERT_TRUE(start(4, "core.datetimetimer", once("2030-01-01T00:00:00Z")));
  ASSERT_TRUE(start(5, "core.crontimer", cron("@daily")));
  const std::optional<JobId> cron_kept = manager->job_of(3);
  std::vector<Listing> listings;
  listings.push_back(Listing{.trigger_type = "core.intervaltimer",
                             .rules = {listed(1, every(5)), listed(5, every(5), false),
                                       listed(6, every(2)), listed(7, every(3))}});
  listings.push_back(Listing{.trigger_type = "core.datetimetimer",
                             .rules = {listed(7, once("2031-01-01T00:00:00Z"))}});
  const std::vector<std::string> unlisted = {"core.crontimer"};

  const ReconcileSummary summary =
      run(reconcile_with_listings(*manager, std::move(listings), unlisted, [] { return false; }));

  EXPECT_EQ(summary,
            (ReconcileSummary{.started = 2, .restarted = 0, .stopped = 2, .unchanged = 3}));
  EXPECT_EQ(manager->job_of(3), cron_kept);
  EXPECT_TRUE(manager->job_of(2));
  EXPECT_FALSE(manager->job_of(4));
  EXPECT_FALSE(manager->job_of(5));
  const auto snapshot = manager->snapshot();
  EXPECT_EQ(snapshot.at(3), (TimerConfig{Cron{"0 0 9 * * *", "Europe/Berlin"}}));
  EXPECT_EQ(snapshot.at(7), (TimerConfig{DateTime{parse_rfc3339("2031-01-01T00:00:00Z").value()}}));
  EXPECT_TRUE(std::holds_alternative<Interval>(snapshot.at(6)));
  EXPECT_EQ(snapshot.size(), 5u);
}

// Only the types the service runs pass, and "core.timer" whatever they are.
TEST_F(StartTimerForRuleTest, DeliveriesOfTheTypesNotRunAreIgnored) {
  const auto enabled = [](std::int64_t rule, std::string_view type, json::Value params) {
    return json::Value{{"event_type", "RuleEnabled"},
                       {"rule_id", rule},
                       {"rule_ref", "demo.rule"},
                       {"trigger_type", type},
                       {"trigger_params", std::move(params)},
                       {"timestamp", "2026-01-01T00:00:00Z"}}
        .dump();
  };
  const std::vector<std::string> interval_only = {"core.intervaltimer"};
  const std::vector<std::string> all = {"core.intervaltimer", "core.crontimer",
                                        "core.datetimetimer"};
  run(process_delivery(*manager, enabled(1, "core.crontimer", cron("* * * * * *")), interval_only));
  run(process_delivery(*manager, enabled(2, "core.datetimetimer", once("2030-01-01T00:00:00Z")),
                       interval_only));
  EXPECT_FALSE(manager->job_of(1));
  EXPECT_FALSE(manager->job_of(2));
  EXPECT_FALSE(capture.contains("Handling RuleEnabled: rule_id=1, ref=demo.rule"));

  run(process_delivery(*manager, enabled(1, "core.crontimer", cron("* * * * * *")), all));
  run(process_delivery(*manager, enabled(2, "core.datetimetimer", once("2030-01-01T00:00:00Z")),
                       all));
  run(process_delivery(*manager, enabled(3, "core.intervaltimer", every(5)), all));
  EXPECT_TRUE(manager->job_of(1));
  EXPECT_TRUE(manager->job_of(2));
  EXPECT_TRUE(manager->job_of(3));

  const std::vector<std::string> cron_only = {"core.crontimer"};
  capture.clear();
  run(process_delivery(*manager, enabled(4, "core.intervaltimer", every(5)), cron_only));
  run(process_delivery(*manager, enabled(5, "core.timer", every(5)), cron_only));
  EXPECT_FALSE(manager->job_of(4));
  EXPECT_TRUE(
      capture.contains("Failed to handle event: Failed to parse trigger_params as "
                       "TimerConfig"));
}

// Each delivery is counted by what became of it, and names the rule it acted on, so that a
// listing under way leaves that rule alone, whether or not the action succeeded.
TEST_F(StartTimerForRuleTest, ADeliveryIsCountedByItsOutcomeAndNamesTheRuleItActedOn) {
  const auto message = [](std::string_view type, std::int64_t rule, json::Value params,
                          std::string_view trigger = "core.intervaltimer") {
    return json::Value{{"event_type", type},
                       {"rule_id", rule},
                       {"rule_ref", "r"},
                       {"trigger_type", trigger},
                       {"enabled", true},
                       {"trigger_params", std::move(params)},
                       {"timestamp", "2026-01-01T00:00:00Z"}}
        .dump();
  };
  struct Row {
    std::string body;
    std::string_view type;
    std::string_view outcome;
    std::optional<std::int64_t> acted_on;
    bool runs_after;
  };
  const Row rows[] = {
      {message("RuleCreated", 1, every(5)), "RuleCreated", "handled", 1, true},
      {message("RuleEnabled", 2, every(0)), "RuleEnabled", "failed", 2, false},
      {message("RuleCreated", 3, json::Value(nullptr)), "RuleCreated", "failed", 3, false},
      {message("RuleDisabled", 1, every(5)), "RuleDisabled", "handled", 1, false},
      {message("RuleEnabled", 4, every(5), "core.othertimer"), "RuleEnabled", "ignored",
       std::nullopt, false},
      {R"({"event_type": "RuleCreated", "rule_id": "five"})", "unknown", "invalid", std::nullopt,
       false},
  };
  const std::vector<std::string> interval_only = {"core.intervaltimer"};
  for (const Row& row : rows) {
    auto metrics = std::make_shared<SensorMetrics>();
    const std::optional<std::int64_t> acted_on =
        run(process_delivery(*manager, row.body, interval_only, metrics.get()));
    EXPECT_EQ(acted_on, row.acted_on) << row.body;
    for (const std::string_view outcome : LIFECYCLE_OUTCOME_NAMES) {
      EXPECT_EQ(testing::sample(
                    *metrics, "ondrel_lifecycle_messages_total",
                    {{"event_type", std::string(row.type)}, {"outcome", std::string(outcome)}})
                    .value_or(0),
                outcome == row.outcome ? 1 : 0)
          << row.body << " counted as " << outcome;
    }
    if (row.acted_on) {
      EXPECT_EQ(manager->job_of(*row.acted_on).has_value(), row.runs_after) << row.body;
    }
  }
}

// A refused start names the rule and the reason on a line of its own, at the level of the line
// that says it failed, for a message and a listing alike.
TEST_F(StartTimerForRuleTest, ARefusedStartNamesTheRuleAndTheReason) {
  struct Row {
    std::int64_t rule;
    std::string_view trigger;
    json::Value params;
    std::string_view reason;
  };
  const Row rows[] = {
      {41, "core.crontimer", cron("0 60 * * * *"),
       R"(Rule 41: minute field "60": 60 is out of range 0-59)"},
      {42, "core.crontimer", json::Value{{"expression", "@daily"}, {"timezone", "Mars/Olympus"}},
       "Rule 42: Unknown time zone 'Mars/Olympus'"},
      {43, "core.intervaltimer", every(0), "Rule 43: Interval must be greater than 0"},
  };
  const std::vector<std::string> all = {"core.intervaltimer", "core.crontimer"};
  for (const Row& row : rows) {
    const std::string body = json::Value{
        {"event_type", "RuleEnabled"},
        {"rule_id", row.rule},
        {"rule_ref", "r"},
        {"trigger_type", row.trigger},
        {"trigger_params", row.params},
        {"timestamp",
         "2026-01-01T00:00:00Z"}}.dump();
    capture.clear();
    run(process_delivery(*manager, body, all));
    EXPECT_TRUE(capture.contains("Failed to handle event: Failed to start timer")) << row.rule;
    EXPECT_TRUE(capture.contains(row.reason)) << row.rule;

    capture.clear();
    run(reconcile_with_listings(*manager,
                                {Listing{.trigger_type = std::string(row.trigger),
                                         .rules = {listed(row.rule, row.params)}}},
                                {}, [] { return false; }));
    EXPECT_TRUE(capture.contains(row.reason)) << row.rule;
  }
}

// An instance of a sharded group acts on the lifecycle messages of its shard's rules alone and
// keeps its shard's rules of a listing. By the documented hash rules 0, 2 and 42 are in shard
// 2 of 3, rule 1 in shard 3 and rule 3 in shard 1.
TEST_F(StartTimerForRuleTest, KeepsToItsShard) {
  const Shard second{.index = 2, .count = 3};
  const std::vector<std::string> interval_only = {"core.intervaltimer"};
  const auto created = [](std::int64_t rule) {
    return json::Value{{"event_type", "RuleCreated"},
                       {"rule_id", rule},
                       {"rule_ref", "demo.rule"},
                       {"trigger_type", "core.intervaltimer"},
                       {"trigger_params", {{"interval", 5}, {"unit", "seconds"}}},
                       {"enabled", true},
                       {"timestamp", "2026-01-01T00:00:00Z"}}
        .dump();
  };
  auto metrics = std::make_shared<SensorMetrics>();
  run(process_delivery(*manager, created(2), interval_only, metrics.get(), second));
  run(process_delivery(*manager, created(1), interval_only, metrics.get(), second));
  EXPECT_TRUE(manager->job_of(2));
  EXPECT_FALSE(manager->job_of(1));
  EXPECT_EQ(testing::sample(*metrics, "ondrel_lifecycle_messages_total",
                            {{"event_type", "RuleCreated"}, {"outcome", "ignored"}}),
            1);

  std::vector<Rule> rules;
  for (const std::int64_t id : {0, 1, 2, 3, 42}) {
    rules.push_back(Rule{.id = id, .trigger_params = json::Value(nullptr), .enabled = true});
  }
  keep_shard(rules, second);
  std::vector<std::int64_t> kept;
  for (const Rule& rule : rules) {
    kept.push_back(rule.id);
  }
  EXPECT_EQ(kept, (std::vector<std::int64_t>{0, 2, 42}));
  keep_shard(rules, Shard{});
  EXPECT_EQ(rules.size(), 3u);
}

TEST_F(StartTimerForRuleTest, AStopEndsTheListedStartsWithoutAnErrorPerRule) {
  std::vector<Rule> rules;
  for (int id = 1; id <= 50; ++id) {
    rules.push_back(listed(id, every(1)));
  }
  int asked = 0;
  // The stop comes after the third rule has started.
  run(reconcile_with_listings(*manager,
                              {Listing{.trigger_type = "core.intervaltimer", .rules = rules}}, {},
                              [&asked] { return ++asked > 3; }));
  EXPECT_EQ(manager->timer_count(), 3u);

  run(manager->shutdown());
  capture.clear();
  const ReconcileSummary summary = run(reconcile_with_listings(
      *manager, {Listing{.trigger_type = "core.intervaltimer", .rules = std::move(rules)}}, {},
      [] { return false; }));
  EXPECT_EQ(summary, ReconcileSummary{});
  EXPECT_EQ(manager->timer_count(), 0u);
  EXPECT_FALSE(capture.contains("Failed to start timer for rule 1: Failed to start timer"));
}

}  // namespace
}  // namespace ondrel
