#pragma once

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <functional>

// Time as the logic that depends on it sees it, so tests can run hours of waits in
// milliseconds by passing their own clock and sleeper.
namespace ondrel {

using Clock = std::function<std::chrono::system_clock::time_point()>;
using Sleeper = std::function<asio::awaitable<void>(std::chrono::milliseconds)>;

inline Clock system_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

// Waits on a timer of the awaiting coroutine's executor; no thread is blocked.
inline Sleeper real_sleeper() {
  return [](std::chrono::milliseconds duration) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    // A cancelled wait (the runtime stopping) simply ends early; it is not an error here.
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  };
}

}  // namespace ondrel
