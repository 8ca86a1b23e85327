/*
 * Reads figures of the process and the machine from Linux's /proc, and holds the clock, percentile
 * and file limit helpers the cases share. A /proc reading that fails comes back as 0, -1 or
 * blanks, so a case carries on without it. The one thing kept between calls is the descriptor in
 * resident_bytes.
 */
#include "measure.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <thread>

namespace timerbench {

// /proc/self is resolved when the file is opened, so the first call has to be made in the process
// to be measured: a child forked later would read its parent's memory. Reading at offset 0 gets
// fresh numbers each time. They count pages: 2,560 pages of 4,096 bytes give 10,485,760.
std::size_t resident_bytes() {
  // Opened once, so that reading it needs no descriptor when sockets have taken them all.
  static const int statm = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  char text[128] = {};
  if (statm < 0 || ::pread(statm, text, sizeof(text) - 1, 0) <= 0) {
    return 0;
  }
  std::size_t total_pages = 0;
  std::size_t resident_pages = 0;
  std::sscanf(text, "%zu %zu", &total_pages, &resident_pages);
  return resident_pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    std::size_t kib = 0;
    if (std::sscanf(line.c_str(), "VmHWM: %zu kB", &kib) == 1) {
      return kib * 1024;
    }
  }
  return 0;
}

// Text that is not a number gives 0 as well, the same as an unset variable.
unsigned count_from_environment(const char* name) {
  const char* count = std::getenv(name);
  return count ? static_cast<unsigned>(std::strtoul(count, nullptr, 10)) : 0;
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one;
  std::string five;
  std::string fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

long sockets_in_time_wait() {
  std::ifstream file("/proc/net/sockstat");
  std::string word;
  while (file >> word) {
    if (word == "tw") {
      long count = 0;
      file >> count;
      return count;
    }
  }
  return -1;
}

double unix_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(since_epoch).count();
}

// Sleeps at most 0.2 s at a time and looks at the clock again, so a step of the system clock is
// noticed within about that time.
void sleep_until_unix(double unix_seconds) {
  // The system clock is the one due times are kept on, so the wait is measured on it.
  for (double left = unix_seconds - unix_now(); left > 0; left = unix_seconds - unix_now()) {
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(left, 0.2)));
  }
}

// Ten samples at 0.5 give rank 5, index 4. The clamp keeps a fraction of 0 from reaching before
// the first sample. Callers may use the sorted order afterwards, as the precision case does for
// its minimum and maximum.
double percentile(std::vector<double>& samples, double fraction) {
  if (samples.empty()) {
    return 0;
  }
  std::sort(samples.begin(), samples.end());
  const auto rank =
      static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
  return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

FileLimit raise_file_limit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  FileLimit result{.soft_before = limit.rlim_cur,
                   .hard_before = limit.rlim_max,
                   .soft_after = limit.rlim_cur,
                   .hard_after = limit.rlim_max};
  // A privileged process may go up to the kernel's bound; any other only up to its hard limit.
  std::uint64_t bound = 0;
  std::ifstream("/proc/sys/fs/nr_open") >> bound;
  // The higher target is tried first. With soft 1,024, hard 4,096 and no privilege, the kernel's
  // bound is refused and the second try gives 4,096 for both. If neither succeeds, the limits
  // after equal those before.
  for (const std::uint64_t target : {std::max<std::uint64_t>(bound, limit.rlim_max),
                                     static_cast<std::uint64_t>(limit.rlim_max)}) {
    rlimit raised{.rlim_cur = target, .rlim_max = target};
    if (target > limit.rlim_cur && setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      result.soft_after = result.hard_after = target;
      break;
    }
  }
  return result;
}

// Just the exact text "0" says no; an empty value still means yes.
bool lanes_wanted() {
  const char* setting = std::getenv("TIMER_BENCH_LANES");
  return setting == nullptr || std::string_view(setting) != "0";
}

}  // namespace timerbench
