/*
 * Exercises the observability pieces: the HTTP listener over real loopback connections, the
 * histogram, the gauges read at collection, and the figures taken from the process itself. The
 * listener tests start an Exposer on a port the system picks, ask it for that port and send
 * requests there. The others call collection directly and compare the families returned, or feed
 * the stat parser a fixed line.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <prometheus/counter.h>
#include <prometheus/registry.h>

#include <thread>
#include <vector>

#include "platform/observe/exposer.hpp"
#include "platform/observe/histogram.hpp"
#include "platform/observe/process_metrics.hpp"
#include "platform/observe/scrape_gauges.hpp"

namespace ondrel::observe {
namespace {

// Each call uses a client of its own, so no connection carries over. The result is empty when no
// answer came and must be checked before its status or body is read.
httplib::Result get(std::uint16_t port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  return client.Get(path);
}

// One route sets a status and the other a content type, so both fields of a Reply are seen to
// reach the client. The tag is captured by copy because the handler outlives this call.
Routes two_routes(const std::string& tag) {
  return Routes{
      {"/ready", [] { return Reply{.status = 503, .body = "not yet\n"}; }},
      {"/list", [tag] { return Reply{.content_type = "application/json", .body = tag}; }},
  };
}

TEST(Exposer, AnswersItsRoutesBesideTheMetricsOnOnePort) {
  auto registry = std::make_shared<prometheus::Registry>();
  prometheus::BuildCounter().Name("probe_total").Help("h").Register(*registry).Add({}).Increment(3);
  // Port 0 lets the system choose a free one, so parallel runs do not collide; port() then tells
  // the real number.
  Result<std::unique_ptr<Exposer>> exposer = Exposer::start("127.0.0.1:0", two_routes("[1]"));
  ASSERT_TRUE(exposer) << exposer.error().chain();
  (*exposer)->add(registry);
  const std::uint16_t port = (*exposer)->port();
  ASSERT_NE(port, 0);

  const auto metrics = get(port, "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_NE(metrics->body.find("probe_total 3"), std::string::npos) << metrics->body;

  // The query string takes no part in matching the route.
  const auto ready = get(port, "/ready?verbose=1");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(ready->body, "not yet\n");
  const auto list = get(port, "/list");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(list->body, "[1]");

  // An unknown path gives 404, while a known route asked with the wrong method gives 405.
  EXPECT_EQ(get(port, "/other")->status, 404);
  httplib::Client client("127.0.0.1", port);
  EXPECT_EQ(client.Post("/ready")->status, 405);

  // HEAD answers as GET would, without the body.
  const auto head_metrics = client.Head("/metrics");
  ASSERT_TRUE(head_metrics);
  EXPECT_EQ(head_metrics->status, 200);
  EXPECT_EQ(head_metrics->body, "");
  EXPECT_EQ(head_metrics->get_header_value("Content-Type"),
            metrics->get_header_value("Content-Type"));
  const auto head_ready = client.Head("/ready");
  ASSERT_TRUE(head_ready);
  EXPECT_EQ(head_ready->status, 503);
  EXPECT_EQ(head_ready->body, "");
}

TEST(Exposer, TwoListenersInOneProcessEachAnswerTheirOwnRoutes) {
  auto first = Exposer::start("127.0.0.1:0", two_routes("first")).value();
  auto second = Exposer::start("127.0.0.1:0", two_routes("second")).value();
  EXPECT_EQ(get(first->port(), "/list")->body, "first");
  EXPECT_EQ(get(second->port(), "/list")->body, "second");
  // Stopping one listener must leave the other serving, with its own routes.
  second.reset();
  EXPECT_EQ(get(first->port(), "/list")->body, "first");
}

TEST(Exposer, AnAddressInUseFailsWithCivetwebsReason) {
  // Has to stay alive to the end of the test, as it holds the port that the second start must fail
  // on.
  auto first = Exposer::start("127.0.0.1:0", {}).value();
  const std::string taken = "127.0.0.1:" + std::to_string(first->port());
  Result<std::unique_ptr<Exposer>> second = Exposer::start(taken, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Failed to listen on " + taken);
  // The outer error names the address and its cause carries the system's reason, so only a part of
  // that text is compared.
  ASSERT_NE(second.error().cause(), nullptr);
  EXPECT_NE(second.error().cause()->message().find("in use"), std::string::npos)
      << second.error().cause()->message();
}

TEST(AtomicHistogram, CountsEachValueInTheFirstBucketAtOrAboveItCumulatively) {
  // Two bounds make three buckets, as one without an upper limit is added. 0.05 and 0.1 fall in
  // the first, 0.5 and 1.0 bring the second to 4, and 7.0 brings the last to 5.
  AtomicHistogram histogram({0.1, 1});
  for (const double value : {0.05, 0.1, 0.5, 1.0, 7.0}) {
    histogram.observe(value);
  }
  const prometheus::ClientMetric metric = histogram.collect();
  ASSERT_EQ(metric.histogram.bucket.size(), 3u);
  EXPECT_EQ(metric.histogram.bucket[0].cumulative_count, 2u);  // le 0.1: its bound included
  EXPECT_EQ(metric.histogram.bucket[1].cumulative_count, 4u);
  EXPECT_EQ(metric.histogram.bucket[2].cumulative_count, 5u);
  EXPECT_TRUE(std::isinf(metric.histogram.bucket[2].upper_bound));
  EXPECT_EQ(metric.histogram.sample_count, 5u);
  EXPECT_DOUBLE_EQ(metric.histogram.sample_sum, 8.65);
}

TEST(AtomicHistogram, ObserversOnManyThreadsLoseNothing) {
  AtomicHistogram histogram({0.5});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&histogram] {
      for (int i = 0; i < 10'000; ++i) {
        // Half the 40'000 values are 0.25 and half 1.0, so 20'000 fit under 0.5 and the sum is
        // 5'000 + 20'000. Both are exact in binary, so the order of adding cannot change the sum.
        histogram.observe(i % 2 == 0 ? 0.25 : 1.0);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const prometheus::ClientMetric metric = histogram.collect();
  EXPECT_EQ(metric.histogram.bucket[0].cumulative_count, 20'000u);
  EXPECT_EQ(metric.histogram.sample_count, 40'000u);
  EXPECT_DOUBLE_EQ(metric.histogram.sample_sum, 25'000.0);
}

TEST(ScrapeGauges, ReadsTheirFiguresAtEachCollection) {
  ScrapeGauges gauges;
  double value = 1;
  // The callback holds a reference to `value` and runs at each Collect(), which is why the later
  // change to 5 shows without another add().
  gauges.add("queue_length", "h", prometheus::MetricType::Gauge, [&value] {
    return std::vector<ScrapeGauges::Sample>{{.labels = {{"queue", "a"}}, .value = value}};
  });
  EXPECT_EQ(gauges.Collect().at(0).metric.at(0).gauge.value, 1);
  value = 5;
  const std::vector<prometheus::MetricFamily> families = gauges.Collect();
  EXPECT_EQ(families.at(0).name, "queue_length");
  EXPECT_EQ(families.at(0).metric.at(0).gauge.value, 5);
  EXPECT_EQ(families.at(0).metric.at(0).label.at(0).value, "a");
}

TEST(ProcessStat, ReadsPastACommandNameWithSpacesAndParentheses) {
  // Fields 3 to 24 of proc(5): utime 250 and stime 50 ticks, start 1000, vsize, rss 300.
  const std::string text =
      "42 (a (b) c) S 1 42 42 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 3 0 1000 123456789 300 "
      "18446744073709551615\n";
  // The second argument is ticks per second: (250 + 50) / 100 gives 3 s of CPU time. The start
  // stays in ticks and the resident size in pages, for the caller to convert.
  const std::optional<ProcessStat> stat = parse_process_stat(text, 100);
  ASSERT_TRUE(stat);
  EXPECT_DOUBLE_EQ(stat->cpu_seconds, 3.0);
  EXPECT_DOUBLE_EQ(stat->start_ticks, 1000);
  EXPECT_DOUBLE_EQ(stat->virtual_bytes, 123456789);
  EXPECT_DOUBLE_EQ(stat->resident_pages, 300);
  // Too few fields, or no parenthesised name to count them from, gives none and not a partly
  // filled result.
  EXPECT_FALSE(parse_process_stat("42 (short) S 1 2 3\n", 100));
  EXPECT_FALSE(parse_process_stat("no name at all", 100));
}

TEST(ProcessMetrics, GivesTheStandardFiguresOfThisProcess) {
  std::vector<std::string> names;
  // Collect() returns the families by value, so they outlive the temporary ProcessMetrics during
  // the loop.
  for (const prometheus::MetricFamily& family : ProcessMetrics().Collect()) {
    names.push_back(family.name);
    // The real figures vary from run to run, so these two are only required to be above zero, and
    // the rest to be present.
    if (family.name == "process_open_fds" || family.name == "process_resident_memory_bytes") {
      EXPECT_GT(family.metric.at(0).gauge.value, 0) << family.name;
    }
  }
  for (const char* expected : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                               "process_virtual_memory_bytes", "process_start_time_seconds",
                               "process_open_fds", "process_max_fds"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
}

}  // namespace
}  // namespace ondrel::observe
