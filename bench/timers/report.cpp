/*
 * Turns the benchmark's results into tables on standard output, one section per case, with a goal
 * beside a figure where there is one. print_report decides which sections appear and in what
 * order, and passes each to its own printer. A printer writes its heading, looks its run up by key
 * through view_of and stops there when the run has no figures, so a failed case shows as a heading
 * with the error beneath it. The results are only read; the case logs are opened and counted while
 * their table is being printed.
 */
#include "report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string_view>

namespace timerbench {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// Rounds to the nearest whole number, halves away from zero, and puts a comma between groups of
// three digits. The sign is set aside until the end so that the grouping sees digits alone:
// -1234.5 becomes -1235, then "1,235", then "-1,235".
std::string grouped(double value) {
  const auto whole = static_cast<long long>(value < 0 ? value - 0.5 : value + 0.5);
  std::string digits = std::to_string(whole < 0 ? -whole : whole);
  // Works from the right, so an insertion never shifts a position still to come: "1234567" takes a
  // comma at 4, then at 1, giving "1,234,567". Stopping before 0 keeps "123" from becoming ",123".
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) {
    digits.insert(static_cast<std::size_t>(at), ",");
  }
  return whole < 0 ? "-" + digits : digits;
}

// The first column is 46 wide because row() indents by two and then pads to 44; change one and the
// other must follow, or the columns drift apart.
void heading(std::string_view title) {
  fmt::print("\n{}\n{:<46} {:>26}   {}\n", title, "figure", "measured", "goal");
}

// A row without a goal is there for information and leaves the last column blank.
void row(std::string_view figure, std::string_view measured, std::string_view goal = "") {
  fmt::print("  {:<44} {:>26}   {}\n", figure, measured, goal);
}

// The figure, or none; a case's figures are all there or the case failed.
struct View {
  // Borrowed from the Results being printed, so a View must not outlive them.
  const Figures* figures = nullptr;
  // A name that was never set reads as 0. Where absence has to be told from a real zero, ask
  // figures->get() instead, as print_start does for the idle figures.
  double operator[](const char* name) const { return figures->get(name).value_or(0); }
};

// Looks a run up by key. Figures win; failing that, the run's error is printed on the spot, which
// is why callers print their heading first. A key found in neither map gives nothing and prints
// nothing.
std::optional<View> view_of(const Results& results, const std::string& key) {
  auto found = results.figures.find(key);
  if (found == results.figures.end()) {
    if (auto error = results.errors.find(key); error != results.errors.end()) {
      fmt::print("  {}: failed: {}\n", key, error->second);
    }
    return std::nullopt;
  }
  return View{&found->second};
}

// Lines of the case's own log at WARN or ERROR: the service's view of trouble.
std::string log_trouble(const Results& results, const std::string& key) {
  // A case without a log file shows "-", which keeps it apart from a log that was read and held no
  // trouble.
  auto path = results.logs.find(key);
  if (path == results.logs.end()) {
    return "-";
  }
  std::ifstream log(path->second);
  std::string line;
  long warn = 0;
  long error = 0;
  while (std::getline(log, line)) {
    // The match is on the exact text of the JSON field, with no blank after the colon, so it
    // depends on how the logger writes its lines. Each test adds 0 or 1, so a line counts at most
    // once per level.
    warn += line.find(R"("level":"WARN")") != std::string::npos;
    error += line.find(R"("level":"ERROR")") != std::string::npos;
  }
  return fmt::format("{} WARN, {} ERROR", warn, error);
}

std::string ms(double value) {
  return fmt::format("{:.2f} ms", value);
}

void print_start(const Settings& settings, const Results& results) {
  heading(fmt::format("start: {} interval timers of 1 day through the timer manager, log at WARN",
                      grouped(static_cast<double>(settings.start_timers))));
  const auto v = view_of(results, "start");
  if (!v) {
    return;
  }
  const View& f = *v;
  row("timers started", grouped(f["start_timers"]));
  row("time to start them all", fmt::format("{:.3f} s", f["start_seconds"]), "< 3 s");
  row("starts per second", grouped(f["start_timers"] / f["start_seconds"]));
  row("resident memory, empty service", fmt::format("{:.1f} MiB", f["start_rss_empty"] / kMiB));
  row("resident memory with the timers", fmt::format("{:.1f} MiB", f["start_rss_full"] / kMiB));
  row("memory per timer beyond the empty service",
      fmt::format("{} B", grouped(f["start_bytes_per_timer"])), "<= 400 B");
  // The idle measurement is optional in the start case, so its rows appear only when its figures
  // were set.
  if (f.figures->get("idle_seconds")) {
    row(fmt::format("idle: CPU over {:.1f} s", f["idle_seconds"]),
        fmt::format("{:.3f} s", f["idle_cpu_seconds"]));
    row("idle: share of one core", fmt::format("{:.3f} %", f["idle_core_percent"]), "< 0.1 %");
  }
  row("log lines", log_trouble(results, "start"));
}

void print_precision(const Settings& settings, const Results& results, std::int64_t jobs) {
  heading(fmt::format(
      "precision: {} jobs of 1 s on the job scheduler, {} s; due second to start of work",
      grouped(static_cast<double>(jobs)), settings.seconds));
  const std::string key = precision_key(jobs);
  const auto v = view_of(results, key);
  if (!v) {
    return;
  }
  const View& f = *v;
  row("firings measured / due",
      fmt::format("{} / {}", grouped(f["precision_fired"]), grouped(f["precision_expected"])));
  row("minimum", ms(f["precision_min_ms"]));
  // Exactly 10,000 jobs are still held to the tight goals. Above that only the p99 has a latency
  // goal, a looser one, and the p50 and maximum are printed without any.
  const bool wide = jobs > 10'000;
  row("p50", ms(f["precision_p50_ms"]), wide ? "" : "< 2 ms");
  row("p99", ms(f["precision_p99_ms"]), wide ? "< 50 ms" : "< 5 ms");
  row("maximum", ms(f["precision_max_ms"]), wide ? "" : "< 10 ms");
  row("job-seconds (by start time) with no start", grouped(f["precision_missed"]), "0");
  row("job-seconds (by start time) with 2 or more", grouped(f["precision_doubled"]), "0");
  row("called, work not started 10 s after the end", grouped(f["precision_never_started"]), "0");
  row("log lines", log_trouble(results, key));
}

void print_delivery(const Settings& settings, const Results& results, const Workload& workload) {
  // Timers due in each second on average: 10,000 timers of 10 s make 1,000. The division is done
  // in floating point, so an uneven split is rounded only when printed.
  const auto per_second = static_cast<double>(workload.timers) / workload.period;
  heading(
      fmt::format("delivery: {} timers of {} s ({} due each second) through the timer "
                  "manager and curl to the stand-in, {} s; due second to arrival",
                  grouped(static_cast<double>(workload.timers)), workload.period,
                  grouped(per_second), settings.seconds));
  const std::string key = delivery_key(workload);
  const auto v = view_of(results, key);
  if (!v) {
    return;
  }
  const View& f = *v;
  row("engine burst, creations/s at 64 in flight", grouped(f["burst_64_per_second"]), "best of 3");
  row(fmt::format("floor: {} / best creations/s", grouped(per_second)), ms(f["floor_ms"]));
  row("burst creations failed", grouped(f["burst_failed"]), "0");
  row("events delivered / due",
      fmt::format("{} / {} ({:.3f} %)", grouped(f["delivery_delivered"]),
                  grouped(f["delivery_expected"]), f["delivery_share"] * 100),
      "every one");
  row("lost", grouped(f["delivery_lost"]), "0");
  row("duplicated", grouped(f["delivery_duplicated"]), "0");
  row("p50", ms(f["delivery_p50_ms"]));
  // The goal moves with the floor measured in the same run: a floor of 8 ms allows a p99 of 10.00
  // ms. The next row gives the same comparison as a ratio.
  row("p99", ms(f["delivery_p99_ms"]),
      fmt::format("<= 1.25 x floor = {}", ms(1.25 * f["floor_ms"])));
  row("p99 / floor", fmt::format("{:.2f}", f["delivery_p99_ms"] / f["floor_ms"]), "<= 1.25");
  row("maximum", ms(f["delivery_max_ms"]));
  // The figure is in CPU seconds per 1,000 events, so multiplying by 1,000 gives microseconds per
  // event: 0.02 s becomes 20.0 us.
  row("CPU per event (whole process)", fmt::format("{:.1f} us", f["cpu_per_1000"] * 1e3),
      "<= 25 us");
  row("resident memory at the window's end", fmt::format("{:.1f} MiB", f["rss_bytes"] / kMiB),
      "< 100 MiB");
  row("resident memory at its peak (VmHWM)", fmt::format("{:.1f} MiB", f["rss_peak_bytes"] / kMiB));
  // A negative time is the mark of a shutdown that did not finish within its limit, so it must be
  // tested before it is formatted as a duration.
  row("shutdown after the drain", f["shutdown_seconds"] < 0
                                      ? std::string("unfinished after 10 s")
                                      : fmt::format("{:.2f} s", f["shutdown_seconds"]));
  row("log lines", log_trouble(results, key));
}

void print_rate(const Settings& settings, const Results& results) {
  heading(fmt::format(
      "rate: event creations through the API client, {} in flight, best of 3 bursts of {}",
      grouped(static_cast<double>(settings.rate_in_flight)),
      grouped(static_cast<double>(settings.rate_requests))));
  const auto v = view_of(results, "rate");
  if (!v) {
    return;
  }
  const View& f = *v;
  row("HTTP loops of the engine", grouped(f["rate_http_loops"]));
  row("creations/s", grouped(f["rate_per_second"]), "anchor: bench/curl_floor");
  row("CPU per creation (whole process)", fmt::format("{:.1f} us", f["rate_cpu_us_per_request"]));
  // Summed over all the bursts, while the rate and CPU rows describe the fastest burst alone.
  row("creations failed", grouped(f["rate_failed"]), "0");
}

// Serves both schedulers, since their runs use the same figure names. The share is padded to 9 and
// followed by " %", which together fill the 11 columns that print_peer's header gives it.
void peer_row(std::string_view size, std::string_view who, const View& f) {
  fmt::print(
      "  {:>7} {:<12} {:>9.3f} % {:>7} {:>6} {:>10.2f} {:>10.2f} {:>10.2f} {:>10.3f} "
      "{:>8.1f}\n",
      size, who, f["delivery_share"] * 100, grouped(f["delivery_lost"]),
      grouped(f["delivery_duplicated"]), f["delivery_p50_ms"], f["delivery_p99_ms"],
      f["delivery_max_ms"], f["cpu_per_1000"], f["rss_bytes"] / kMiB);
}

// Divides the peer's figure by the sensor's, so a value above 1 means the sensor needed less: 40
// ms against 2 ms prints "20.0x". A sensor figure of 0 prints "-" instead of dividing by it.
void ratio_row(const View& sensor, const View& peer) {
  auto ratio = [&](const char* name) {
    const double ours = sensor[name];
    return ours > 0 ? fmt::format("{:.1f}x", peer[name] / ours) : std::string("-");
  };
  fmt::print("  {:>7} {:<12} {:>11} {:>7} {:>6} {:>10} {:>10} {:>10} {:>10} {:>8}\n", "",
             "peer/sensor", "", "", "", ratio("delivery_p50_ms"), ratio("delivery_p99_ms"),
             ratio("delivery_max_ms"), ratio("cpu_per_1000"), ratio("rss_bytes"));
}

void print_peer(const Settings& settings, const Results& results) {
  fmt::print(
      "\npeer: 1 s timers, sensor vs APScheduler 3.9 (BackgroundScheduler, default thread "
      "pool of 10, http.client), {} s each, one after the other; due second to arrival\n",
      settings.seconds);
  fmt::print("  {:>7} {:<12} {:>11} {:>7} {:>6} {:>10} {:>10} {:>10} {:>10} {:>8}\n", "timers",
             "scheduler", "delivered", "lost", "dup", "p50 ms", "p99 ms", "max ms", "CPU s/1k",
             "RSS MiB");
  // The sensor's half of each pair is looked up as a delivery run with a period of 1 s, so it has
  // the same key as print_delivery's one-second workload of that size. Either half may be absent;
  // the ratio row needs both.
  for (const std::int64_t size : settings.peer_sizes) {
    const auto sensor = view_of(results, delivery_key({.timers = size, .period = 1}));
    const auto peer = view_of(results, peer_key(size));
    const std::string label = grouped(static_cast<double>(size));
    if (sensor) {
      peer_row(label, "sensor", *sensor);
    }
    if (peer) {
      peer_row(label, "APScheduler", *peer);
      fmt::print(
          "  {:>7} {:<12} {} firings ran, {} missed past the grace time, {} skipped "
          "while the previous one ran\n",
          "", "", grouped((*peer)["peer_firings"]), grouped((*peer)["peer_missed"]),
          grouped((*peer)["peer_skipped"]));
    }
    if (sensor && peer) {
      ratio_row(*sensor, *peer);
    }
  }
  fmt::print(
      "  goal: the sensor delivers every event, its p99 at least 20x below the peer's at "
      "both sizes, at less CPU per firing\n");
}

// Errors count as well as figures, so a case that ran and failed still gets its section, where
// view_of reports why.
bool wanted(const Results& results, std::string_view prefix) {
  return std::any_of(results.figures.begin(), results.figures.end(),
                     [&](const auto& entry) { return entry.first.starts_with(prefix); }) ||
         std::any_of(results.errors.begin(), results.errors.end(),
                     [&](const auto& entry) { return entry.first.starts_with(prefix); });
}

}  // namespace

// The closing "s" matters to the prefix test in wanted(): without it, the key for a period of 1
// would also match one for a period of 10.
std::string delivery_key(const Workload& workload) {
  return fmt::format("delivery_{}x{}s", workload.timers, workload.period);
}

std::string peer_key(std::int64_t jobs) {
  return fmt::format("peer_{}", jobs);
}

void print_report(const Settings& settings, const Results& results) {
  if (wanted(results, "start")) {
    print_start(settings, results);
  }
  for (const std::int64_t jobs : settings.precision_sizes) {
    if (wanted(results, precision_key(jobs))) {
      print_precision(settings, results, jobs);
    }
  }
  if (wanted(results, "rate")) {
    print_rate(settings, results);
  }
  const Workload one_second{.timers = settings.delivery_timers, .period = 1};
  const Workload wide{.timers = settings.wide_timers, .period = settings.wide_period};
  if (wanted(results, delivery_key(one_second))) {
    print_delivery(settings, results, one_second);
  }
  // The two workloads may be one, which ran once.
  if (delivery_key(wide) != delivery_key(one_second) && wanted(results, delivery_key(wide))) {
    print_delivery(settings, results, wide);
  }
  // One table covers all the peer sizes, so a single result under this prefix is enough to print
  // it.
  if (wanted(results, "peer_")) {
    print_peer(settings, results);
  }
}

}  // namespace timerbench
