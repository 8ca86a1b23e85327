#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "process_cpu.hpp"

// What the timer benchmark reads of the process and the machine, and how it summarises
// samples.
namespace timerbench {

// Resident memory of the process now, from /proc/self/statm; a case calls it once before its
// load, as that opens the file for good.
std::size_t resident_bytes();

// The peak of the process's resident memory (VmHWM in /proc/self/status); 0 when unread.
std::size_t peak_resident_bytes();

// A count to try instead of the service's own choice, from the environment variable `name`;
// 0, the service's choice, when it is unset. TIMER_BENCH_WORKERS names the runtime's
// workers, TIMER_BENCH_HANDLES the HTTP engine's loops.
unsigned count_from_environment(const char* name);

// Whether firings run on the HTTP loops' lanes, as the timer manager runs them: yes unless
// TIMER_BENCH_LANES=0, which runs them on the workers, as they ran before, for a comparison
// in one build.
bool lanes_wanted();

// The three load averages as /proc/loadavg writes them.
std::string load_average();

// TCP sockets of the whole machine in TIME_WAIT, from /proc/net/sockstat: closed connections
// whose ports connect() has to search past.
long sockets_in_time_wait();

// Unix time now, in seconds with the fraction.
double unix_now();

// Blocks the calling thread until the system clock reads `unix_seconds`.
void sleep_until_unix(double unix_seconds);

// The value at `fraction` (0..1) of the samples, nearest rank; 0 for none. Sorts them.
double percentile(std::vector<double>& samples, double fraction);

// Raises the limit of open files as far as the process may: every request in flight can hold
// a connection of its own. Gives the limits before and after.
struct FileLimit {
  std::uint64_t soft_before = 0;
  std::uint64_t hard_before = 0;
  std::uint64_t soft_after = 0;
  std::uint64_t hard_after = 0;
};
FileLimit raise_file_limit();

}  // namespace timerbench
