#pragma once

#include <atomic>

#include "timers/creation_right.hpp"

namespace ondrel::testing {

// The right to create events as a test sets it, from any thread: what the lease's activity
// says, without a lease.
struct SwitchedRight final : CreationRight {
  explicit SwitchedRight(bool initially = false) : on(initially) {}
  bool creating() noexcept override { return on.load(); }
  std::atomic<bool> on;
};

}  // namespace ondrel::testing
