// The peer: the same 1 s timers scheduled by APScheduler in Python (bench/apscheduler_peer.py)
// posting to a stand-in of their own, read from the record as the sensor's events are.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "cases.hpp"
#include "delivery_analysis.hpp"
#include "event_record.hpp"
#include "recording_standin.hpp"

namespace timerbench {
namespace {

// Runs the program to its end with its standard output into `output_path`.
int run_program(std::vector<std::string> args, const std::string& output_path) {
  // The pointers refer into the strings of `args`, which must stay unchanged until execv. The list
  // is built before the fork, so the child has nothing to allocate.
  std::vector<char*> argv;
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  // execv finds the end of the arguments by this null pointer. It does not search PATH, so the
  // first argument must be a path to the program.
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    throw std::runtime_error("cannot start " + args.front());
  }
  if (pid == 0) {
    const int out = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, STDOUT_FILENO);
    ::execv(argv.front(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  // A signal handled by this process can interrupt the wait, which is then begun again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Follows the shell's convention: a child killed by signal 9 gives 137. A program that could not
  // be executed gives 127.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A missing file reads as empty text and gives empty figures, which the first call of required
// then reports.
Figures read_report(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return Figures::parse(text.str());
}

// Throws rather than falling back to 0, so an incomplete report fails the case instead of passing
// as a measurement.
double required(const Figures& figures, const char* name) {
  const auto value = figures.get(name);
  if (!value) {
    throw std::runtime_error(fmt::format("the peer's report lacks {}", name));
  }
  return *value;
}

}  // namespace

Figures run_peer_case(const Settings& settings, std::int64_t jobs) {
  // Shared by the run's files: 1000 jobs give peer_1000.record, peer_1000.log and
  // peer_1000.report.
  const std::string stem = fmt::format("{}/peer_{}", settings.work_dir, jobs);
  RecordingStandin standin(settings.standin, stem + ".record");
  RecordReader reader(standin.record_path());
  const int status = run_program(
      {settings.python, settings.peer_script, "--url", standin.base_url(), "--jobs",
       std::to_string(jobs), "--seconds", std::to_string(settings.seconds), "--log", stem + ".log"},
      stem + ".report");
  standin.stop();
  if (status != 0) {
    // Leaves before the clean-up below, so the files are still there to look into.
    throw std::runtime_error(
        fmt::format("the peer ended with status {} (see {}.log)", status, stem));
  }
  const Figures report = read_report(stem + ".report");
  const Window window{.first_second = static_cast<std::int64_t>(required(report, "window_first")),
                      .end_second = static_cast<std::int64_t>(required(report, "window_end"))};
  // APScheduler runs a firing only within its one-second grace time, so the second its
  // "fired_at" falls in is the second it was due.
  const DueOf due_of = [](const ArrivedEvent& event) -> std::optional<std::int64_t> {
    // Every event has a due second here, so only the window decides which ones count.
    return event.fired_second;
  };
  // Each job fires once a second: 1000 jobs over a window of 30 s should send 30000 events.
  const auto expected = static_cast<std::uint64_t>(jobs * window.seconds());
  const Delivery delivery = analyse_delivery(reader.read_events(), window, due_of, expected);
  Figures figures;
  put_delivery(figures, "delivery", delivery);
  figures.set("cpu_seconds", required(report, "cpu_seconds"));
  // CPU seconds per thousand delivered events: 3 s for 6000 events give 0.5. The minimum of 1
  // avoids a division by zero when nothing arrived.
  figures.set("cpu_per_1000", required(report, "cpu_seconds") /
                                  std::max<double>(1, static_cast<double>(delivery.delivered)) *
                                  1e3);
  figures.set("rss_bytes", required(report, "rss_bytes"));
  figures.set("peer_firings", required(report, "firings"));
  figures.set("peer_missed", required(report, "missed"));
  figures.set("peer_skipped", required(report, "skipped"));
  // Both files have been read by now. The script's log is not removed here.
  if (!settings.keep_files) {
    std::filesystem::remove(standin.record_path());
    std::filesystem::remove(stem + ".report");
  }
  return figures;
}

}  // namespace timerbench
