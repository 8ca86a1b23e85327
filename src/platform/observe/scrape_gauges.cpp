/*
 * Holds named reader callbacks and turns what they return into prometheus-cpp families at each
 * scrape, in the order they were added.
 */
#include "platform/observe/scrape_gauges.hpp"

#include <utility>

namespace ondrel::observe {

void ScrapeGauges::add(std::string name, std::string help, prometheus::MetricType type, Read read) {
  std::lock_guard lock(mutex_);
  families_.push_back(Family{
      .name = std::move(name), .help = std::move(help), .type = type, .read = std::move(read)});
}

std::vector<prometheus::MetricFamily> ScrapeGauges::Collect() const {
  // Held while the readers run, so a reader that calls add() or Collect() on this object would
  // deadlock, and a slow one delays both.
  std::lock_guard lock(mutex_);
  std::vector<prometheus::MetricFamily> collected;
  collected.reserve(families_.size());
  for (const Family& family : families_) {
    prometheus::MetricFamily out{
        .name = family.name, .help = family.help, .type = family.type, .metric = {}};
    for (Sample& sample : family.read()) {
      prometheus::ClientMetric metric;
      for (auto& [name, value] : sample.labels) {
        metric.label.push_back({name, value});
      }
      // Types other than Counter are written to the gauge field.
      if (family.type == prometheus::MetricType::Counter) {
        metric.counter.value = sample.value;
      } else {
        metric.gauge.value = sample.value;
      }
      out.metric.push_back(std::move(metric));
    }
    collected.push_back(std::move(out));
  }
  return collected;
}

}  // namespace ondrel::observe
