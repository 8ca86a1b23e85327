#include "platform/cores.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace ondrel {
namespace {

// A service confined to some cores (taskset, a container's cpuset) sizes its threads by
// those, not by the machine's. The mask is narrowed on a thread of the test's own, as a
// thread's mask is its own and the process's others keep theirs.
TEST(UsableCores, CountsTheCoresTheThreadMayRunOn) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) {
    ++first;
  }
  std::thread confined([first] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    EXPECT_EQ(usable_cores(), 1u);
  });
  confined.join();
  EXPECT_EQ(usable_cores(), static_cast<unsigned>(CPU_COUNT(&all)));
}

}  // namespace
}  // namespace ondrel
