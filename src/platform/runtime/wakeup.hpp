#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

// A one-time wake-up that one coroutine awaits and any thread delivers. The waiter parks on a
// timer that never expires, so its loop owns the pending wait (and frees it if the loop is
// destroyed first). The check for a value and the start of the wait happen under the same
// lock as a delivery's cancel of that wait, so a delivery can never slip in between them.
namespace ondrel {

template <typename T>
class Wakeup {
 public:
  // `executor` is where the awaiting coroutine runs.
  explicit Wakeup(const asio::any_io_executor& executor)
      : timer_(executor, asio::steady_timer::time_point::max()) {}

  static std::shared_ptr<Wakeup> make(const asio::any_io_executor& executor) {
    return std::make_shared<Wakeup>(executor);
  }

  // The first value delivered wins; later ones are dropped. Safe from any thread.
  void deliver(T value) {
    std::lock_guard lock(mutex_);
    if (value_) {
      return;
    }
    value_ = std::move(value);
    // The timer is touched only under this lock: here and where the wait starts.
    timer_.cancel();
  }

  // The delivered value, or empty when the awaiting coroutine was cancelled first. One
  // waiter at a time; the caller keeps the wakeup alive until this completes.
  asio::awaitable<std::optional<T>> wait() {
    // Ended by a delivery's cancel, an expiry already past, or the waiter's own cancellation;
    // the value (or its absence) tells which, so the error code itself is not needed.
    constexpr auto token = asio::experimental::as_tuple(asio::use_awaitable);
    co_await asio::async_initiate<decltype(token), void(std::error_code)>(
        [this](auto handler) {
          std::lock_guard lock(mutex_);
          if (value_) {
            timer_.expires_at(asio::steady_timer::time_point::min());
          }
          timer_.async_wait(std::move(handler));
        },
        token);
    co_return take();
  }

 private:
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    return value_;
  }

  std::mutex mutex_;
  asio::steady_timer timer_;
  std::optional<T> value_;
};

}  // namespace ondrel
