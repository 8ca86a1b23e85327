/*
 * Sorts observed values into buckets with relaxed atomic additions and turns them into
 * Prometheus's cumulative form only when collected. The metric class wraps one such histogram with
 * its name and help text.
 */
#include "platform/observe/histogram.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace ondrel::observe {

// One counter more than bounds, for values above the last. `bounds_` must stay declared before
// `counts_`, whose size is read from it.
AtomicHistogram::AtomicHistogram(std::vector<double> upper_bounds)
    : bounds_(std::move(upper_bounds)),
      counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1)) {}

void AtomicHistogram::observe(double value) noexcept {
  // A dozen bounds: a linear search is as quick as any and branch-predictable.
  std::size_t bucket = 0;
  // With bounds 1 and 5, a value of 1 lands in bucket 0, 3 in bucket 1 and 9 in the extra bucket
  // 2.
  while (bucket < bounds_.size() && value > bounds_[bucket]) {
    ++bucket;
  }
  counts_[bucket].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

prometheus::ClientMetric AtomicHistogram::collect() const {
  prometheus::ClientMetric metric;
  std::uint64_t cumulative = 0;
  metric.histogram.bucket.reserve(bounds_.size() + 1);
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    // Bucket counts 2, 3 and 1 are reported as 2, 5 and 6.
    cumulative += counts_[i].load(std::memory_order_relaxed);
    const double bound = i < bounds_.size() ? bounds_[i] : std::numeric_limits<double>::infinity();
    metric.histogram.bucket.push_back({.cumulative_count = cumulative, .upper_bound = bound});
  }
  metric.histogram.sample_count = cumulative;
  metric.histogram.sample_sum = sum_.load(std::memory_order_relaxed);
  return metric;
}

HistogramMetric::HistogramMetric(std::string name, std::string help,
                                 std::vector<double> upper_bounds)
    : name_(std::move(name)), help_(std::move(help)), histogram_(std::move(upper_bounds)) {}

std::vector<prometheus::MetricFamily> HistogramMetric::Collect() const {
  prometheus::MetricFamily family;
  family.name = name_;
  family.help = help_;
  family.type = prometheus::MetricType::Histogram;
  family.metric.push_back(histogram_.collect());
  std::vector<prometheus::MetricFamily> families;
  families.push_back(std::move(family));
  return families;
}

}  // namespace ondrel::observe
