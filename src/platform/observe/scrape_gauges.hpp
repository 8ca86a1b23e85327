#pragma once

#include <prometheus/collectable.h>
#include <prometheus/labels.h>
#include <prometheus/metric_family.h>
#include <prometheus/metric_type.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace ondrel::observe {

// Figures that already exist elsewhere (a registry's size, a queue's length), computed when
// Prometheus asks rather than kept up to date on every change.
class ScrapeGauges : public prometheus::Collectable {
 public:
  struct Sample {
    prometheus::Labels labels;
    double value = 0;
  };
  // Called at each scrape, on a listener thread.
  using Read = std::function<std::vector<Sample>()>;

  // A family of the given type (a gauge, or a counter kept elsewhere); safe beside scrapes.
  void add(std::string name, std::string help, prometheus::MetricType type, Read read);

  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  struct Family {
    std::string name;
    std::string help;
    prometheus::MetricType type;
    Read read;
  };
  mutable std::mutex mutex_;
  std::vector<Family> families_;
};

}  // namespace ondrel::observe
