// The timers at scale, in one run: starting many timers, their idle cost, the scheduler's
// firing precision, delivery to the platform stand-in over loopback, and the same delivery
// scheduled by APScheduler. Every case runs in a child process of its own; the figures are
// printed as tables beside the goals. A benchmark, not a test: nothing here fails on a figure.
#include <fmt/format.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "cases.hpp"
#include "child_case.hpp"
#include "measure.hpp"
#include "report.hpp"

namespace {

using timerbench::Figures;
using timerbench::Settings;
using timerbench::Workload;

// The names --cases accepts. plan() tests for the same strings, so a new name does nothing until
// it has a branch there.
const std::set<std::string> kCases = {"start", "idle", "precision", "delivery", "peer", "rate"};
// The engine's rate is measured where its anchor is (scripts/bench cost, events), so a run
// of the timers leaves it out unless asked.
const std::vector<std::string> kDefaultCases = {"start", "idle", "precision", "delivery", "peer"};

// One child process to run. `key` names both its log file and its entry in the results, so it has
// to be unique within a plan and usable as a file name.
struct Run {
  std::string key;
  std::string what;  // for the progress line
  std::function<Figures()> work;
};

// Turns the chosen names into runs, in the order they will be made. The work functions hold
// `settings` by reference, so it must outlive the runs; sizes and workloads are captured by value
// because the loop variables are gone by the time the work is called.
std::vector<Run> plan(const Settings& settings, const std::set<std::string>& cases) {
  std::vector<Run> runs;
  // Both names lead to a single run under the key "start": asking for idle alone still runs the
  // start case, with the idle part switched on.
  if (cases.contains("start") || cases.contains("idle")) {
    const bool idle = cases.contains("idle");
    runs.push_back({"start", "start and idle",
                    [&settings, idle] { return timerbench::run_start_case(settings, idle); }});
  }
  if (cases.contains("precision")) {
    for (const std::int64_t size : settings.precision_sizes) {
      runs.push_back(
          {timerbench::precision_key(size), "precision " + std::to_string(size),
           [&settings, size] { return timerbench::run_precision_case(settings, size); }});
    }
  }
  if (cases.contains("rate")) {
    runs.push_back({"rate",
                    "engine rate at " + std::to_string(settings.rate_in_flight) + " in flight",
                    [&settings] { return timerbench::run_rate_case(settings); }});
  }
  // Smaller workloads first: connections a larger one leaves in TIME_WAIT stay for a minute.
  std::vector<Workload> workloads;
  // Each peer size is also delivered by the service itself at a period of 1 s, which gives the
  // APScheduler figure of that size a counterpart.
  if (cases.contains("peer")) {
    for (const std::int64_t size : settings.peer_sizes) {
      workloads.push_back({.timers = size, .period = 1});
    }
  }
  if (cases.contains("delivery")) {
    workloads.push_back({.timers = settings.delivery_timers, .period = 1});
    workloads.push_back({.timers = settings.wide_timers, .period = settings.wide_period});
  }
  // The order is by events per second, then by number of timers. 50,000 timers of 10 s make 5,000
  // a second and so go before 8,000 timers of 1 s. Equal workloads end up side by side, which
  // std::unique needs.
  std::sort(workloads.begin(), workloads.end(), [](const Workload& a, const Workload& b) {
    return a.timers / a.period < b.timers / b.period ||
           (a.timers / a.period == b.timers / b.period && a.timers < b.timers);
  });
  // A peer size equal to the delivery timers would otherwise run twice under one key, the second
  // result replacing the first.
  workloads.erase(std::unique(workloads.begin(), workloads.end(),
                              [](const Workload& a, const Workload& b) {
                                return a.timers == b.timers && a.period == b.period;
                              }),
                  workloads.end());
  for (const Workload& workload : workloads) {
    runs.push_back(
        {timerbench::delivery_key(workload), "delivery " + timerbench::delivery_key(workload),
         [&settings, workload] { return timerbench::run_delivery_case(settings, workload); }});
  }
  if (cases.contains("peer")) {
    for (const std::int64_t size : settings.peer_sizes) {
      runs.push_back({timerbench::peer_key(size), "APScheduler peer " + std::to_string(size),
                      [&settings, size] { return timerbench::run_peer_case(settings, size); }});
    }
  }
  return runs;
}

// Runs the cases one after another, so they do not compete for the machine. A case that fails
// leaves its message in `errors` in place of figures, and the ones after it still run.
timerbench::Results run_all(const Settings& settings, const std::vector<Run>& runs) {
  timerbench::Results results;
  for (const Run& run : runs) {
    // Progress goes to stderr, which keeps standard output for the report.
    fmt::print(stderr, "timer_bench: {} ...\n", run.what);
    const std::string log = settings.work_dir + "/" + run.key + ".log";
    // This forks, so nothing earlier in this process may have started a thread that is still
    // running.
    auto figures = timerbench::run_in_child(log, run.work);
    // Noted before the outcome is looked at, so a failed case has its log listed too.
    results.logs[run.key] = log;
    if (figures) {
      results.figures[run.key] = std::move(*figures);
    } else {
      results.errors[run.key] = figures.error().message();
    }
  }
  return results;
}

// Puts the case's key before each "name value" line: `floor_ms 12` of case `a` becomes `a floor_ms
// 12`. Failed cases have no figures and so no lines.
void write_figures(const std::string& path, const timerbench::Results& results) {
  std::ofstream out(path);
  for (const auto& [key, figures] : results.figures) {
    std::istringstream lines(figures.serialise());
    for (std::string line; std::getline(lines, line);) {
      out << key << ' ' << line << '\n';
    }
  }
}

// Printed before and after the cases, so a reader can tell whether the machine was busy. The
// socket count is -1 when it could not be read.
void print_machine(const char* when) {
  fmt::print("cores: {}, load average {}: {}, TCP sockets in TIME_WAIT: {}\n",
             std::thread::hardware_concurrency(), when, timerbench::load_average(),
             timerbench::sockets_in_time_wait());
}

// Takes its own copy of the settings because it fills in the work directory. The directory and the
// file limit come before the cases, as the children log into the one and inherit the other. The
// result is 1 when a case ended in an error, whatever the figures say.
int run(Settings settings, const std::set<std::string>& cases) {
  // Must be read before the path is filled in: it decides at the end whether the directory may be
  // deleted. One the user named is never removed.
  const bool own_work_dir = settings.work_dir.empty();
  if (own_work_dir) {
    // The process id keeps two benchmarks running at once out of each other's files.
    settings.work_dir =
        (std::filesystem::temp_directory_path() / ("timer_bench_" + std::to_string(::getpid())))
            .string();
  }
  std::filesystem::create_directories(settings.work_dir);
  // Up to one connection per request in flight, on both ends of loopback.
  const timerbench::FileLimit files = timerbench::raise_file_limit();
  print_machine("before");
  if (files.soft_after > files.soft_before) {
    fmt::print(
        "open files limit (RLIMIT_NOFILE) raised with setrlimit: soft {} -> {}, hard {} -> {}\n",
        files.soft_before, files.soft_after, files.hard_before, files.hard_after);
  } else {
    fmt::print(
        "open files limit (RLIMIT_NOFILE): soft {}, hard {}; setrlimit could not raise it "
        "(no privilege past the hard limit)\n",
        files.soft_before, files.hard_before);
  }
  // A forked child gets a copy of whatever is still in the stdio buffer and could write it out a
  // second time, so the buffer is emptied before the first fork.
  std::fflush(stdout);
  const timerbench::Results results = run_all(settings, plan(settings, cases));
  timerbench::print_report(settings, results);
  if (!settings.figures_file.empty()) {
    write_figures(settings.figures_file, results);
  }
  fmt::print("\n");
  print_machine("after");
  const bool failed = !results.errors.empty();
  // After a failure the directory stays even without --keep-files, since the logs in it are what
  // explains the error.
  if (own_work_dir && !settings.keep_files && !failed) {
    std::filesystem::remove_all(settings.work_dir);
  } else {
    fmt::print("logs and records: {}\n", settings.work_dir);
  }
  return failed ? 1 : 0;
}

}  // namespace

// Fills the settings with defaults, lets the command line override them, then hands over to run().
// A command line that does not parse exits with CLI11's own code, which is 0 for --help; an
// exception from run() gives 1.
int main(int argc, char** argv) {
  CLI::App app("Timers at scale: start, idle cost, precision, delivery, and APScheduler as peer");
  Settings settings;
  // These two paths are fixed by the build and serve unless --standin or --peer-script replaces
  // them.
  settings.standin = ONDREL_STANDIN_PATH;
  settings.peer_script = ONDREL_PEER_SCRIPT;
  // A list given with --cases replaces the default instead of adding to it: `--cases rate` runs
  // the rate case alone.
  std::vector<std::string> chosen = kDefaultCases;
  app.add_option("--cases", chosen,
                 "Cases to run: start,idle,precision,delivery,peer (the default), rate")
      ->delimiter(',')
      ->check(CLI::IsMember(kCases));
  app.add_option("--seconds", settings.seconds, "Measured due seconds of precision, delivery, peer")
      ->check(CLI::Range(2, 3600))
      ->capture_default_str();
  app.add_option("--idle-seconds", settings.idle_seconds, "Span of the idle measurement")
      ->check(CLI::Range(1, 3600))
      ->capture_default_str();
  app.add_option("--timers", settings.start_timers, "Timers of the start and idle cases")
      ->check(CLI::Range(1, 10'000'000))
      ->capture_default_str();
  app.add_option("--precision-sizes", settings.precision_sizes, "Job counts of the precision case")
      ->delimiter(',')
      ->check(CLI::Range(1, 1'000'000));
  app.add_option("--delivery-timers", settings.delivery_timers, "Timers of 1 s delivered")
      ->check(CLI::Range(1, 1'000'000))
      ->capture_default_str();
  app.add_option("--wide-timers", settings.wide_timers, "Timers of the longer-period delivery")
      ->check(CLI::Range(1, 10'000'000))
      ->capture_default_str();
  // The lower bound of 1 matters: plan() divides by the period when it sorts the workloads.
  app.add_option("--wide-period", settings.wide_period, "Their period in seconds")
      ->check(CLI::Range(1, 60))
      ->capture_default_str();
  app.add_option("--peer-sizes", settings.peer_sizes, "Timer counts compared with APScheduler")
      ->delimiter(',')
      ->check(CLI::Range(1, 1'000'000));
  app.add_option("--rate-requests", settings.rate_requests, "Creations per burst of the rate case")
      ->check(CLI::Range(1, 10'000'000))
      ->capture_default_str();
  app.add_option("--rate-in-flight", settings.rate_in_flight,
                 "Creations in flight in the rate case")
      ->check(CLI::Range(1, 100'000))
      ->capture_default_str();
  app.add_option("--standin", settings.standin, "The platform-standin program");
  auto* record = app.add_option("--standin-record", settings.standin_record,
                                "The file the stand-in of --standin-url records to");
  app.add_option("--standin-url", settings.standin_url,
                 "A running stand-in for the delivery and rate cases instead of their own")
      ->needs(record);
  // The second half of the pair: either option without the other is a parse error.
  record->needs("--standin-url");
  app.add_option("--python", settings.python, "Python with python3-apscheduler")
      ->capture_default_str();
  app.add_option("--peer-script", settings.peer_script, "The APScheduler peer script");
  app.add_option("--work-dir", settings.work_dir, "For records and logs; default a fresh temp dir");
  app.add_flag("--keep-files", settings.keep_files, "Keep the records and logs");
  app.add_option("--figures-file", settings.figures_file,
                 "Also write every figure as 'case name value' lines to this file");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error);
  }
  try {
    // The set drops repeated names and the order they were typed in; plan() alone decides the
    // sequence.
    return run(settings, std::set<std::string>(chosen.begin(), chosen.end()));
  } catch (const std::exception& error) {
    fmt::print(stderr, "timer_bench: {}\n", error.what());
    return 1;
  }
}
