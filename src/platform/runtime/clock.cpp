#include "platform/runtime/clock.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>

namespace ondrel {
namespace {

using namespace std::chrono_literals;

// Without a timer descriptor (descriptors exhausted) a wall-clock deadline is checked at
// least this often, so a step of the clock is still noticed within that time.
constexpr std::chrono::nanoseconds kFallbackSlice = 1s;

asio::awaitable<Wake> steady_sleep(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Saturates: a span past the steady clock's range waits until cancelled.
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::steady_clock::time_point::max() - now;
  timer.expires_at(duration >= room ? std::chrono::steady_clock::time_point::max()
                                    : now + duration);
  auto [error] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return error ? Wake::cancelled : Wake::elapsed;
}

class SystemClock final : public Clock {
 public:
  Instant now() const override {
    return Instant::from_time_point(std::chrono::system_clock::now());
  }

  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }

  asio::awaitable<Wake> sleep_for(std::chrono::nanoseconds duration) override {
    return steady_sleep(duration);
  }

  asio::awaitable<Wake> sleep_until(Instant deadline) override {
    if (now() >= deadline) {
      co_return Wake::elapsed;
    }
    // A timer descriptor on the system clock, armed with TFD_TIMER_CANCEL_ON_SET: the kernel
    // ends it when the clock is set, which asio's steady and system timers never notice.
    const int fd = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) {
      co_return co_await sleep_in_slices(deadline);
    }
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(deadline.unix_seconds());
    spec.it_value.tv_nsec = static_cast<long>(deadline.subsec_nanos());
    asio::posix::stream_descriptor descriptor(co_await asio::this_coro::executor, fd);
    if (timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) != 0) {
      co_return co_await sleep_in_slices(deadline);
    }
    while (true) {
      auto [error] =
          co_await descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                         asio::experimental::as_tuple(asio::use_awaitable));
      if (error) {
        co_return Wake::cancelled;
      }
      std::uint64_t expirations = 0;
      const ssize_t got = ::read(fd, &expirations, sizeof expirations);
      if (got == sizeof expirations) {
        co_return Wake::elapsed;
      }
      if (got < 0 && errno == ECANCELED) {
        co_return Wake::clock_stepped;
      }
      // EAGAIN: woken without an expiry; wait again.
    }
  }

 private:
  asio::awaitable<Wake> sleep_in_slices(Instant deadline) {
    while (now() < deadline) {
      const std::int64_t seconds_left = whole_seconds_between(now(), deadline);
      const auto slice = std::min<std::chrono::nanoseconds>(
          kFallbackSlice, std::chrono::seconds(std::max<std::int64_t>(seconds_left, 0)) + 1ms);
      if (co_await steady_sleep(slice) == Wake::cancelled) {
        co_return Wake::cancelled;
      }
    }
    co_return Wake::elapsed;
  }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace ondrel
