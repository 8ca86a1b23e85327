#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

// wrk, the HTTP load generator, posting the same event to the same stand-in: the anchor of the
// engine's rate. It keeps `connections` requests in flight on `threads` event loops, reusing
// its connections as the engine does, and its CPU time comes from the kernel's accounting of
// the child.
namespace bench {

struct WrkFigures {
  double per_second = 0;
  double cpu_us_per_request = 0;
};

inline std::string lua_quoted(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
    }
    quoted += c;
  }
  return quoted + "\"";
}

// None when wrk is not installed or printed no rate.
inline std::optional<WrkFigures> run_wrk(const std::string& url, int connections, int threads,
                                         int seconds, const std::string& body,
                                         const std::string& token) {
  if (!std::filesystem::exists("/usr/bin/wrk")) {
    return std::nullopt;
  }
  const auto script =
      std::filesystem::temp_directory_path() / ("wrk_post_" + std::to_string(::getpid()) + ".lua");
  {
    std::ofstream lua(script);
    lua << "wrk.method = \"POST\"\n"
        << "wrk.body = " << lua_quoted(body) << "\n"
        << "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
        << "wrk.headers[\"Authorization\"] = " << lua_quoted("Bearer " + token) << "\n";
  }
  int output[2];
  if (::pipe(output) != 0) {
    return std::nullopt;
  }
  std::vector<std::string> args = {"/usr/bin/wrk",
                                   "-t" + std::to_string(threads),
                                   "-c" + std::to_string(connections),
                                   "-d" + std::to_string(seconds) + "s",
                                   "-s",
                                   script.string(),
                                   url};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(output[1], STDOUT_FILENO);
    ::close(output[0]);
    std::vector<char*> argv;
    for (auto& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(output[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(output[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(output[0]);
  rusage usage{};
  int status = 0;
  ::wait4(pid, &status, 0, &usage);
  std::filesystem::remove(script);
  const auto at = text.find("Requests/sec:");
  const auto total_at = text.find("requests in");
  if (pid < 0 || at == std::string::npos || total_at == std::string::npos) {
    return std::nullopt;
  }
  WrkFigures figures;
  figures.per_second = std::stod(text.substr(at + 13));
  // "  123456 requests in 3.00s": the count starts after the line's leading blanks.
  const auto line_start = text.rfind('\n', total_at);
  const double total = std::stod(text.substr(line_start == std::string::npos ? 0 : line_start + 1));
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  figures.cpu_us_per_request = total > 0 ? cpu * 1e6 / total : 0;
  return figures;
}

}  // namespace bench
