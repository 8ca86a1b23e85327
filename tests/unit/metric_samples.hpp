#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <map>
#include <optional>
#include <string>

#include "metrics/metrics.hpp"

// Reads one figure of the service's metrics as a scrape would see it.
namespace ondrel::testing {

// The value of the sample of `name` whose labels are exactly `labels` (a histogram's count),
// or none when there is no such sample.
inline std::optional<double> sample(const SensorMetrics& metrics, const std::string& name,
                                    const std::map<std::string, std::string>& labels = {}) {
  for (const auto& collectable : metrics.collectables()) {
    for (const prometheus::MetricFamily& family : collectable->Collect()) {
      if (family.name != name) {
        continue;
      }
      for (const prometheus::ClientMetric& metric : family.metric) {
        std::map<std::string, std::string> have;
        for (const auto& label : metric.label) {
          have[label.name] = label.value;
        }
        if (have != labels) {
          continue;
        }
        switch (family.type) {
          case prometheus::MetricType::Counter:
            return metric.counter.value;
          case prometheus::MetricType::Histogram:
            return static_cast<double>(metric.histogram.sample_count);
          default:
            return metric.gauge.value;
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace ondrel::testing
