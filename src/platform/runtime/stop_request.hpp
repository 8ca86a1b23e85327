#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/wakeup.hpp"

// A stop that any thread may ask for, at any point of a long-running coroutine's life, and
// that ends whatever step the coroutine awaits: the step is abandoned (its cancellation
// reaches the operation under way) and the coroutine goes on as stopped. A stop asked for
// before the coroutine has begun is kept for it.
namespace ondrel {

class StopRequest {
 public:
  // Where the coroutine that awaits its steps runs; called once, as it begins.
  void bind(const asio::any_io_executor& executor) {
    std::lock_guard lock(mutex_);
    wakeup_ = Wakeup<bool>::make(executor);
    if (requested_) {
      wakeup_->deliver(true);
    }
  }

  // Safe from any thread, before or after bind().
  void request() {
    std::lock_guard lock(mutex_);
    requested_ = true;
    if (wakeup_) {
      wakeup_->deliver(true);
    }
  }

  bool requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
  }

  // The step's outcome, or none when the stop came first. Not to be given a step whose
  // result is a variant: asio's || spreads a variant's alternatives into its own.
  template <typename T>
  asio::awaitable<std::optional<T>> unless(asio::awaitable<T> work) {
    using asio::experimental::awaitable_operators::operator||;
    auto outcome = co_await (std::move(work) || wakeup_->wait());
    if (outcome.index() == 1) {
      co_return std::nullopt;
    }
    co_return std::move(std::get<0>(outcome));
  }

 private:
  mutable std::mutex mutex_;
  bool requested_ = false;
  std::shared_ptr<Wakeup<bool>> wakeup_;
};

}  // namespace ondrel
