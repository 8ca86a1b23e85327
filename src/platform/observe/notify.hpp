#pragma once

#include <chrono>
#include <optional>
#include <string_view>

// systemd's notification protocol, through libsystemd's sd_notify: a service tells its
// manager that it is ready, what it is doing, that it is stopping, and that it still runs
// (the watchdog). Outside systemd (no NOTIFY_SOCKET) every call does nothing.
namespace ondrel::observe::systemd {

// Sends newline-separated assignments such as "READY=1\nSTATUS=consuming"; whether the
// manager was told. Safe from any thread.
bool notify(std::string_view assignments);

// How often the manager expects WATCHDOG=1 at the latest (WATCHDOG_USEC, when WATCHDOG_PID
// is unset or names this process), or none when it watches nothing.
std::optional<std::chrono::microseconds> watchdog_timeout();

}  // namespace ondrel::observe::systemd
