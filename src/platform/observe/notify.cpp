#include "platform/observe/notify.hpp"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <string>

namespace ondrel::observe::systemd {

bool notify(std::string_view assignments) {
  const std::string text(assignments);
  // NOTIFY_SOCKET stays in the environment: every later notification needs it too.
  return sd_notify(0, text.c_str()) > 0;
}

std::optional<std::chrono::microseconds> watchdog_timeout() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) {
    return std::nullopt;
  }
  return std::chrono::microseconds(usec);
}

}  // namespace ondrel::observe::systemd
