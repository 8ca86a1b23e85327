#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <optional>
#include <string_view>
#include <vector>

namespace ondrel::observe {

// What /proc/self/stat says that the standard process figures need.
struct ProcessStat {
  double cpu_seconds = 0;  // user and system time
  double start_ticks = 0;  // since boot, in clock ticks
  double virtual_bytes = 0;
  double resident_pages = 0;
};

// Reads the text of /proc/PID/stat; the command name may hold spaces and parentheses.
std::optional<ProcessStat> parse_process_stat(std::string_view text, double ticks_per_second);

// The process figures other Prometheus clients export under the same names (prometheus-cpp
// 1.0 has none): process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_virtual_memory_max_bytes, process_start_time_seconds,
// process_open_fds and process_max_fds, read from /proc at each scrape. A figure that cannot
// be read is left out of that scrape.
class ProcessMetrics : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override;
};

}  // namespace ondrel::observe
