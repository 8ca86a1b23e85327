#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// A one-time wake-up that one coroutine awaits and any thread delivers. The waiting side's
// completion handler is kept under a lock, so a delivery can never slip between the check and
// the wait, and it is resumed on its own executor. While it waits it counts as outstanding
// work there, so the loop it belongs to keeps running.
namespace ondrel {

template <typename T>
class Wakeup : public std::enable_shared_from_this<Wakeup<T>> {
 public:
  // The executor is where the awaiting coroutine runs; it is kept for symmetry with the
  // other asio objects and to document where wait() may be called.
  explicit Wakeup(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  static std::shared_ptr<Wakeup> make(const asio::any_io_executor& executor) {
    return std::make_shared<Wakeup>(executor);
  }

  // The first value delivered wins; later ones are dropped. Safe from any thread.
  void deliver(T value) {
    Resume resume;
    {
      std::lock_guard lock(mutex_);
      if (value_) {
        return;
      }
      value_ = value;
      resume = std::move(resume_);
    }
    if (resume) {
      resume(std::move(value));
    }
  }

  // The delivered value, or empty when the awaiting coroutine was cancelled first. One
  // waiter at a time.
  asio::awaitable<std::optional<T>> wait() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<T>)>(
        [self = this->shared_from_this()](auto handler) { self->park(std::move(handler)); },
        asio::use_awaitable);
  }

 private:
  using Resume = std::move_only_function<void(std::optional<T>)>;

  template <typename Handler>
  void park(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto work = asio::prefer(asio::get_associated_executor(handler, executor_),
                             asio::execution::outstanding_work.tracked);
    Resume resume = [handler = std::move(handler), work, slot](std::optional<T> value) mutable {
      asio::post(work, [handler = std::move(handler), slot, value = std::move(value)]() mutable {
        // On the waiter's executor, where its cancellation slot may be touched.
        if (slot.is_connected()) {
          slot.clear();
        }
        std::move(handler)(std::move(value));
      });
    };
    std::unique_lock lock(mutex_);
    if (value_) {
      std::optional<T> ready = value_;
      lock.unlock();
      resume(std::move(ready));
      return;
    }
    resume_ = std::move(resume);
    if (slot.is_connected()) {
      slot.assign([weak = this->weak_from_this()](asio::cancellation_type) {
        if (auto self = weak.lock()) {
          self->cancel();
        }
      });
    }
  }

  void cancel() {
    Resume resume;
    {
      std::lock_guard lock(mutex_);
      resume = std::move(resume_);
    }
    if (resume) {
      resume(std::nullopt);
    }
  }

  asio::any_io_executor executor_;
  std::mutex mutex_;
  std::optional<T> value_;
  Resume resume_;
};

}  // namespace ondrel
