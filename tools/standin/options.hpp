#pragma once

#include <CLI/CLI.hpp>

#include <array>
#include <string>
#include <vector>

namespace standin {

struct Settings {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string port_file;
  std::string rules_file;
  std::string record_file;
  bool quiet = false;
  unsigned threads = 0;  // 0: chosen from the core count
  std::size_t keep = 10000;
  int flush_ms = 50;
  long token_lifetime = 3600;
  std::string token_subject = "platform-standin";
  std::size_t max_head_bytes = 16 * 1024;
  std::size_t max_body_bytes = 8 * 1024 * 1024;
  // By route: health, rules, events, refresh.
  std::array<std::vector<int>, 4> statuses;
};

void define_options(CLI::App& app, Settings& settings);

// The loop threads to run: the option, or a few when it is 0, never more than the cores.
unsigned loop_threads(const Settings& settings);

}  // namespace standin
