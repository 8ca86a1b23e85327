#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>

// A one-time wake-up that one coroutine awaits on its own executor and any thread delivers.
// The awaiting side parks on a timer that never expires; delivering stores the value and
// cancels that timer on the timer's own executor, since asio timers are not thread-safe.
namespace ondrel {

template <typename T>
class Wakeup : public std::enable_shared_from_this<Wakeup<T>> {
 public:
  explicit Wakeup(asio::any_io_executor executor)
      : executor_(executor), timer_(executor, asio::steady_timer::time_point::max()) {}

  static std::shared_ptr<Wakeup> make(const asio::any_io_executor& executor) {
    return std::make_shared<Wakeup>(executor);
  }

  // The first value delivered wins; later ones are dropped. Safe from any thread.
  void deliver(T value) {
    {
      std::lock_guard lock(mutex_);
      if (value_) {
        return;
      }
      value_ = std::move(value);
    }
    asio::post(executor_, [self = this->shared_from_this()] { self->timer_.cancel(); });
  }

  // The delivered value, or empty when the awaiting coroutine was cancelled first.
  asio::awaitable<std::optional<T>> wait() {
    if (std::optional<T> ready = take()) {
      co_return ready;
    }
    co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return take();
  }

 private:
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    return value_;
  }

  asio::any_io_executor executor_;
  asio::steady_timer timer_;
  std::mutex mutex_;
  std::optional<T> value_;
};

}  // namespace ondrel
