/*
 * Reads the process's own figures from /proc and the system's limits at each collection and hands
 * them out as Prometheus metric families. The parser of the stat line takes its text and tick rate
 * as arguments, so it works without touching /proc. A figure that can't be obtained is left out
 * rather than reported as zero.
 */
#include "platform/observe/process_metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>

namespace ondrel::observe {
namespace {

// A file that can't be opened gives an empty string, which the callers treat as a missing figure.
// It reads to the end of the stream rather than asking for a size, as /proc files report a size of
// 0.
std::string read_file(const char* path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Seconds since the epoch at which the machine booted, from /proc/stat's "btime" line.
std::optional<double> boot_time() {
  std::istringstream lines(read_file("/proc/stat"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("btime ")) {
      return std::stod(line.substr(6));
    }
  }
  return std::nullopt;
}

std::optional<double> open_fds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    return std::nullopt;
  }
  double count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips "." and ".."; the other entries are named by descriptor number.
    if (entry->d_name[0] != '.') {
      ++count;
    }
  }
  ::closedir(dir);
  return count - 1;  // the directory being read is open too
}

// The soft limit, or none when unlimited.
std::optional<double> soft_limit(int resource) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return static_cast<double>(limit.rlim_cur);
}

// Adds a family with one unlabelled value, or nothing when `value` is empty, so callers can pass
// an optional straight through. The value must go into the member that matches `type`.
void add(std::vector<prometheus::MetricFamily>& families, const char* name, const char* help,
         prometheus::MetricType type, std::optional<double> value) {
  if (!value) {
    return;
  }
  prometheus::ClientMetric metric;
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = *value;
  } else {
    metric.gauge.value = *value;
  }
  families.push_back({.name = name, .help = help, .type = type, .metric = {metric}});
}

}  // namespace

std::optional<ProcessStat> parse_process_stat(std::string_view text, double ticks_per_second) {
  // The command name stands in parentheses and may itself hold spaces and parentheses, so only the
  // last ')' surely ends it: in "7 (a) b) S 1" the fields start at "S".
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string_view::npos) {
    return std::nullopt;
  }
  // Fields from the state on, numbered as proc(5) numbers them: the state is field 3.
  std::vector<std::string_view> fields;
  std::string_view rest = text.substr(name_end + 1);
  while (!rest.empty()) {
    const std::size_t begin = rest.find_first_not_of(" \n");
    if (begin == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(begin);
    // The last field may have no separator after it; the minimum turns `npos` into the length of
    // the rest.
    const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  const auto field = [&fields](std::size_t number) -> std::optional<double> {
    // The first test also keeps `number - 3` from wrapping around. Field 14 is `fields[11]`.
    if (number < 3 || number - 3 >= fields.size()) {
      return std::nullopt;
    }
    const std::string_view text = fields[number - 3];
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole field must be a number; one with trailing characters counts as absent.
    if (error != std::errc() || end != text.data() + text.size()) {
      return std::nullopt;
    }
    return value;
  };
  const auto utime = field(14), stime = field(15), start = field(22), vsize = field(23),
             rss = field(24);
  // All or nothing: a line cut short before field 24 yields no figures at all.
  if (!utime || !stime || !start || !vsize || !rss) {
    return std::nullopt;
  }
  // At 100 ticks per second, 250 user and 50 system ticks make 3 seconds.
  return ProcessStat{.cpu_seconds = (*utime + *stime) / ticks_per_second,
                     .start_ticks = *start,
                     .virtual_bytes = *vsize,
                     .resident_pages = *rss};
}

std::vector<prometheus::MetricFamily> ProcessMetrics::Collect() const {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> families;
  const auto ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  if (const auto stat = parse_process_stat(read_file("/proc/self/stat"), ticks)) {
    add(families, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
        MetricType::Counter, stat->cpu_seconds);
    add(families, "process_resident_memory_bytes", "Resident memory size in bytes.",
        MetricType::Gauge, stat->resident_pages * page);
    add(families, "process_virtual_memory_bytes", "Virtual memory size in bytes.",
        MetricType::Gauge, stat->virtual_bytes);
    if (const auto booted = boot_time()) {
      // The start is counted in ticks since boot: booted at 1000 and started 500 ticks later, at
      // 100 per second, gives 1005.
      add(families, "process_start_time_seconds",
          "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
          *booted + stat->start_ticks / ticks);
    }
  }
  // These don't depend on the stat line, so they are still reported when it can't be parsed.
  add(families, "process_virtual_memory_max_bytes",
      "Maximum amount of virtual memory available in bytes.", MetricType::Gauge,
      soft_limit(RLIMIT_AS));
  add(families, "process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
      open_fds());
  add(families, "process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
      soft_limit(RLIMIT_NOFILE));
  return families;
}

}  // namespace ondrel::observe
