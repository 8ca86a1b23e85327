#pragma once

#include <prometheus/client_metric.h>
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ondrel::observe {

// A histogram that a hot path can feed from many threads at once: observe() takes no lock and
// allocates nothing (prometheus-cpp's own Histogram::Observe takes a mutex). Each bucket
// counts the values at or below its bound and above the bound before it; the cumulative
// counts Prometheus expects are summed at collection. A collection running beside
// observations may see one in its bucket but not yet in the sum, which the next scrape mends.
class AtomicHistogram {
 public:
  // Ascending upper bounds; the last bucket, above every bound, is implied.
  explicit AtomicHistogram(std::vector<double> upper_bounds);

  void observe(double value) noexcept;

  // The count is the buckets' total, so it always agrees with the +Inf bucket.
  prometheus::ClientMetric collect() const;

 private:
  const std::vector<double> bounds_;
  const std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
  std::atomic<double> sum_ = 0.0;
};

// One histogram without labels as a collectable of its own.
class HistogramMetric : public prometheus::Collectable {
 public:
  HistogramMetric(std::string name, std::string help, std::vector<double> upper_bounds);

  void observe(double value) noexcept { histogram_.observe(value); }

  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  const std::string name_;
  const std::string help_;
  AtomicHistogram histogram_;
};

}  // namespace ondrel::observe
