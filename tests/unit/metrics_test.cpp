/*
 * Replays calls on ServiceStatus and SensorMetrics and checks the readiness verdict and the metric
 * figures that follow. Each row of the readiness table drives a fresh ServiceStatus through a
 * sequence of events and compares the flag and reason that remain at its end. The later tests act
 * on a SensorMetrics, directly or through a ServiceStatus that shares it, and read the figures
 * back through collection as a scrape would. Instants are offsets from one fixed noon, so expected
 * texts and numbers can be written out.
 */
#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "metrics/status.hpp"
#include "unit/metric_samples.hpp"

namespace ondrel {
namespace {

using testing::sample;

constexpr std::int64_t kNoon = 1'748'779'200;  // 2025-06-01T12:00:00Z

// The result of from_unix is dereferenced unchecked, so offsets must stay where it gives a value.
// `nanos` is the part within the second: at(7, 500'000'000) is 12:00:07.5.
Instant at(std::int64_t seconds, std::uint32_t nanos = 0) {
  return *Instant::from_unix(kNoon + seconds, nanos);
}

// One row of the table. The name becomes the last part of the test's name, so it must be unique
// and hold no spaces or dashes.
struct Story {
  std::string name;
  std::function<void(ServiceStatus&)> events;
  bool ready;
  std::string reason;
};

class Readiness : public ::testing::TestWithParam<Story> {};

// Readiness is asked once, after all the events, so a row pins the final verdict and not the ones
// passed through on the way.
TEST_P(Readiness, FollowsWhatTheListenerReports) {
  ServiceStatus status;
  GetParam().events(status);
  const ServiceStatus::Readiness readiness = status.readiness();
  EXPECT_EQ(readiness.ready, GetParam().ready);
  EXPECT_EQ(readiness.reason, GetParam().reason);
}

// Read together, the rows fix which reason wins: stopping hides a refused shard count, a refusal
// hides the consuming state and the role, and a failed listing hides consuming.
INSTANTIATE_TEST_SUITE_P(
    Table, Readiness,
    ::testing::Values(Story{"AtStart", [](ServiceStatus&) {}, false, "connecting"},
                      Story{"SetUp", [](ServiceStatus& s) { s.connected(); }, false,
                            "synchronising"},
                      Story{"Consuming",
                            [](ServiceStatus& s) {
                              s.connected();
                              s.listing_succeeded(at(0));
                              s.consuming();
                            },
                            true, "consuming"},
                      Story{"ConsumingAfterAFailedListing",
                            [](ServiceStatus& s) {
                              s.connected();
                              s.listing_failed();
                              // Consuming does not make up for the failed listing; the next row
                              // shows that a later successful one does.
                              s.consuming();
                            },
                            false, "listing failed"},
                      Story{"ListingRetriedWithSuccess",
                            [](ServiceStatus& s) {
                              s.connected();
                              s.listing_failed();
                              s.consuming();
                              // The success comes after consuming() and is enough by itself: no
                              // second consuming() is needed to become ready.
                              s.listing_succeeded(at(5));
                            },
                            true, "consuming"},
                      Story{"ActiveInAGroup",
                            [](ServiceStatus& s) {
                              // A role may be reported before the connection. The last one
                              // reported shows in the reason, so standby gives way to active here.
                              s.lease_role(LeaseRole::standby, "2/3");
                              s.connected();
                              s.listing_succeeded(at(0));
                              s.consuming();
                              s.lease_role(LeaseRole::active, "2/3");
                            },
                            true, "consuming; active for shard 2/3"},
                      Story{"StandbyInAGroup",
                            [](ServiceStatus& s) {
                              s.lease_role(LeaseRole::active, "1/1");
                              s.connected();
                              s.listing_succeeded(at(0));
                              s.consuming();
                              // A standby counts as ready too; the role changes only the text
                              // after the semicolon.
                              s.lease_role(LeaseRole::standby, "1/1");
                            },
                            true, "consuming; standby for shard 1/1"},
                      Story{"ShardCountRefused",
                            [](ServiceStatus& s) {
                              s.connected();
                              s.listing_succeeded(at(0));
                              s.consuming();
                              s.lease_role(LeaseRole::standby, "1/3");
                              // The refusal's text becomes the whole reason, with neither
                              // "consuming" nor the standby role reported just before it.
                              s.shard_count_refused(
                                  "Group g runs 2 shards; this instance was "
                                  "started with 3");
                            },
                            false, "Group g runs 2 shards; this instance was started with 3"},
                      Story{"ShardCountAcceptedAfterARefusal",
                            [](ServiceStatus& s) {
                              s.shard_count_refused(
                                  "Group g runs 2 shards; this instance was "
                                  "started with 3");
                              s.connected();
                              s.listing_succeeded(at(0));
                              s.consuming();
                              // Acceptance lifts a refusal made before the connection, and the
                              // role reported next shows as usual.
                              s.shard_count_accepted();
                              s.lease_role(LeaseRole::active, "1/3");
                            },
                            true, "consuming; active for shard 1/3"},
                      Story{"StoppingWhileTheShardCountIsRefused",
                            [](ServiceStatus& s) {
                              s.shard_count_refused(
                                  "Group g runs 2 shards; this instance was "
                                  "started with 3");
                              s.stopping();
                            },
                            false, "stopping"},
                      Story{"StandbyWhileConnecting",
                            [](ServiceStatus& s) { s.lease_role(LeaseRole::standby, "1/1"); },
                            false, "connecting"},
                      Story{"BrokerLost",
                            [](ServiceStatus& s) {
                              s.connected();
                              s.listing_succeeded(at(0));
                              s.consuming();
                              // The instant of the loss goes into the reason in UTC with
                              // milliseconds: 500'000'000 ns past second 7 reads 07.500Z.
                              s.broker_lost(at(7, 500'000'000));
                            },
                            false, "broker lost since 2025-06-01T12:00:07.500Z"},
                      Story{"Reconnected",
                            [](ServiceStatus& s) {
                              s.consuming();
                              s.broker_lost(at(7));
                              s.connected();
                              s.listing_succeeded(at(9));
                              // After the loss come a connection, a new listing, the reconnection
                              // and consuming again; nothing of the loss is left in the reason.
                              s.reconnected();
                              s.consuming();
                            },
                            true, "consuming"},
                      Story{"StoppingWins",
                            [](ServiceStatus& s) {
                              s.consuming();
                              // Stopping is final: the connected() and consuming() that follow, as
                              // late reports might, do not bring readiness back.
                              s.stopping();
                              s.connected();
                              s.consuming();
                            },
                            false, "stopping"}),
    [](const auto& info) { return info.param.name; });

TEST(SensorMetrics, NamesTheVersionThatRuns) {
  const SensorMetrics metrics;
  // The version sits in the label and the value is a constant 1. sample() compares whole label
  // sets, so another version would give none instead of 1.
  EXPECT_EQ(sample(metrics, "ondrel_build_info", {{"version", ONDREL_VERSION}}), 1);
}

TEST(ServiceStatus, MovesTheBrokerFiguresAndTellsItsObserver) {
  // Shared between the status, which writes the figures, and the test, which reads them.
  auto metrics = std::make_shared<SensorMetrics>();
  ServiceStatus status(metrics);
  int changes = 0;
  status.on_change([&changes] { ++changes; });
  status.connected();
  status.listing_succeeded(at(3, 250'000'000));
  EXPECT_EQ(sample(*metrics, "ondrel_broker_connected"), 1);
  // The 250'000'000 ns arrive as a quarter of a second, which a double holds exactly at this size,
  // so plain equality works.
  EXPECT_EQ(sample(*metrics, "ondrel_last_resync_timestamp_seconds"), kNoon + 3.25);
  status.broker_lost(at(4));
  EXPECT_EQ(sample(*metrics, "ondrel_broker_connected"), 0);
  status.reconnected();
  // One connected() and one reconnected() give 1: the first connection is not counted as a
  // reconnect.
  EXPECT_EQ(sample(*metrics, "ondrel_broker_reconnects_total"), 1);
  // Four events have been reported but only three changes told, so one of them does not reach the
  // observer.
  EXPECT_EQ(changes, 3);
  // Without a group there is no shard to report on.
  EXPECT_EQ(sample(*metrics, "ondrel_active", {{"shard", "2/3"}}), std::nullopt);
  // The first role creates the sample for its shard, which was absent a line earlier.
  status.lease_role(LeaseRole::active, "2/3");
  EXPECT_EQ(sample(*metrics, "ondrel_active", {{"shard", "2/3"}}), 1);
  status.lease_role(LeaseRole::active, "2/3");  // no news, no change
  status.lease_role(LeaseRole::standby, "2/3");
  // A standby's sample stays and reads 0; it does not vanish.
  EXPECT_EQ(sample(*metrics, "ondrel_active", {{"shard", "2/3"}}), 0);
  // The three from before, plus one for active and one for standby; the repeated active adds none.
  EXPECT_EQ(changes, 5);
}

TEST(SensorMetrics, CountsOnTheChildrenMadeAtTheStart) {
  SensorMetrics metrics;
  // Counted twice, so that the 2 expected below shows the calls add up on one child and do not
  // each set it.
  count(metrics.firings(TimerKind::cron).created);
  count(metrics.firings(TimerKind::cron).created);
  count(metrics.firings(TimerKind::interval).skipped);
  metrics.event_attempt(AttemptResult::server_error, std::chrono::milliseconds(20));
  // Raises the counter for its result but leaves the duration histogram alone, hence two attempts
  // below and only one timed request.
  metrics.event_attempt(AttemptResult::cancelled, std::chrono::milliseconds(20));
  // The enum value and the label differ in spelling: `deleted` is exported as "RuleDeleted", while
  // `unknown` keeps its name.
  metrics.lifecycle_message(LifecycleType::deleted, LifecycleOutcome::handled);
  metrics.lifecycle_message(LifecycleType::unknown, LifecycleOutcome::invalid);
  metrics.token_expires_at(kNoon);
  metrics.token_refresh_failed();

  // Both labels must be given, since a sample matches only when its label set equals the one asked
  // for.
  EXPECT_EQ(sample(metrics, "ondrel_firings_total", {{"kind", "cron"}, {"outcome", "created"}}), 2);
  EXPECT_EQ(sample(metrics, "ondrel_firings_total", {{"kind", "interval"}, {"outcome", "skipped"}}),
            1);
  // Nothing counted this pair, yet it reads 0 and not none: the child exists from construction, so
  // a scrape shows it before its first event.
  EXPECT_EQ(sample(metrics, "ondrel_firings_total", {{"kind", "datetime"}, {"outcome", "failed"}}),
            0);
  EXPECT_EQ(sample(metrics, "ondrel_event_attempts_total", {{"result", "server_error"}}), 1);
  EXPECT_EQ(sample(metrics, "ondrel_event_attempts_total", {{"result", "cancelled"}}), 1);
  // A called-off attempt's time says nothing of the platform.
  EXPECT_EQ(sample(metrics, "ondrel_event_request_seconds"), 1);
  EXPECT_EQ(sample(metrics, "ondrel_lifecycle_messages_total",
                   {{"event_type", "RuleDeleted"}, {"outcome", "handled"}}),
            1);
  EXPECT_EQ(sample(metrics, "ondrel_lifecycle_messages_total",
                   {{"event_type", "unknown"}, {"outcome", "invalid"}}),
            1);
  EXPECT_EQ(sample(metrics, "ondrel_token_expiry_timestamp_seconds"), kNoon);
  EXPECT_EQ(sample(metrics, "ondrel_token_refresh_failures_total"), 1);
}

TEST(SensorMetrics, TakesLatenessFromTheDueSecondAndNeverBelowZero) {
  SensorMetrics metrics;
  // Due at noon and started 30 ms later, so the lateness is 0.03 s.
  metrics.firing_started(kNoon, at(0, 30'000'000));
  // Due one second after noon but started at 0.999 s, which would be -0.001 s and is taken as 0.
  metrics.firing_started(kNoon + 1, at(0, 999'000'000));  // a clock step back
  // sample() gives only a histogram's count, so the families are walked by hand to reach the sum
  // and the buckets.
  for (const auto& collectable : metrics.collectables()) {
    for (const prometheus::MetricFamily& family : collectable->Collect()) {
      if (family.name == "ondrel_firing_lateness_seconds") {
        const auto& histogram = family.metric.at(0).histogram;
        EXPECT_EQ(histogram.sample_count, 2u);
        // 0.03 + 0. Without the clamp the sum would be 0.029, well outside the tolerance.
        EXPECT_NEAR(histogram.sample_sum, 0.03, 1e-9);
        EXPECT_EQ(histogram.bucket.at(0).cumulative_count, 1u);  // le 1 ms: the one clamped to 0
      }
    }
  }
}

}  // namespace
}  // namespace ondrel
