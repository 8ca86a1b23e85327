#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "figures.hpp"

// The benchmark's cases. Each runs in a child process of its own and gives its figures; the
// names of the figures are what report.cpp prints.
namespace timerbench {

struct Settings {
  std::string standin;
  std::string python = "/usr/bin/python3";
  std::string peer_script;
  std::string work_dir;  // records, port files and the cases' logs
  int seconds = 30;      // the measured window of precision, delivery and peer
  int idle_seconds = 20;
  std::int64_t start_timers = 1'000'000;
  std::vector<std::int64_t> precision_sizes = {10'000, 100'000};
  std::int64_t delivery_timers = 10'000;
  std::int64_t wide_timers = 100'000;
  std::uint64_t wide_period = 10;
  std::vector<std::int64_t> peer_sizes = {1'000, 10'000};
  std::int64_t rate_requests = 100'000;  // per burst of the rate case
  std::int64_t rate_in_flight = 256;
  // A running stand-in for the delivery and rate cases instead of one of their own, and the
  // file it records to; the peer keeps a stand-in of its own.
  std::string standin_url;
  std::string standin_record;
  std::string figures_file;  // every figure as "case name value" lines, for scripts
  bool keep_files = false;   // the stand-in's records, for a look at them afterwards
};

// A delivery workload: `timers` interval timers of `period` seconds, added over one period
// in equal groups at the start of each second, so that timers/period are due every second.
struct Workload {
  std::int64_t timers = 0;
  std::uint64_t period = 1;
};

// Starts start_timers day-long timers; with `idle`, then measures CPU over idle_seconds.
Figures run_start_case(const Settings& settings, bool idle);

// `jobs` jobs of 1 s on the scheduler alone, over `seconds`.
Figures run_precision_case(const Settings& settings, std::int64_t jobs);

// The key of a precision run's figures.
std::string precision_key(std::int64_t jobs);

// The workload through the timer manager to the stand-in, with the engine's burst rate.
Figures run_delivery_case(const Settings& settings, Workload workload);

// The engine's creations per second through the API client, rate_in_flight at a time.
Figures run_rate_case(const Settings& settings);

// The same workload of 1 s timers scheduled by APScheduler in Python.
Figures run_peer_case(const Settings& settings, std::int64_t jobs);

}  // namespace timerbench
