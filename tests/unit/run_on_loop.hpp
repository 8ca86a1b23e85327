#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace ondrel::testing {

// Runs one coroutine to its end on a fresh loop of the calling thread and gives its result.
template <typename T>
T run_on_loop(asio::awaitable<T> coroutine) {
  asio::io_context context;
  auto future = asio::co_spawn(context, std::move(coroutine), asio::use_future);
  context.run();
  return future.get();
}

}  // namespace ondrel::testing
