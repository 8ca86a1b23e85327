/*
 * Exercises the two calls that depend on systemd's environment variables: notify(), which sends to
 * the socket NOTIFY_SOCKET names, and watchdog_timeout(). The variables belong to the whole
 * process, so each test sets or clears the ones it relies on before it calls.
 */
#include "platform/observe/notify.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "unit/notify_socket.hpp"

namespace ondrel::observe::systemd {
namespace {

using testing::NotifySocket;

TEST(Notify, SendsTheAssignmentsToTheSocketSystemdNames) {
  NotifySocket socket;
  EXPECT_TRUE(notify("READY=1\nSTATUS=consuming"));
  EXPECT_EQ(socket.receive(), "READY=1\nSTATUS=consuming");
}

TEST(Notify, DoesNothingOutsideSystemd) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(notify("READY=1"));
}

TEST(WatchdogTimeout, IsWhatSystemdSetForThisProcessOnly) {
  ::unsetenv("WATCHDOG_PID");
  ::unsetenv("WATCHDOG_USEC");
  EXPECT_EQ(watchdog_timeout(), std::nullopt);
  ::setenv("WATCHDOG_USEC", "30000000", 1);
  // The variable is in microseconds, so 30,000,000 gives 30 s. With no WATCHDOG_PID set, the
  // timeout applies to this process.
  EXPECT_EQ(watchdog_timeout(), std::chrono::seconds(30));
  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  EXPECT_EQ(watchdog_timeout(), std::chrono::seconds(30));
  // Meant for another process: a child of a watched service, say.
  ::setenv("WATCHDOG_PID", "1", 1);
  EXPECT_EQ(watchdog_timeout(), std::nullopt);
  ::unsetenv("WATCHDOG_PID");
  ::unsetenv("WATCHDOG_USEC");
}

}  // namespace
}  // namespace ondrel::observe::systemd
