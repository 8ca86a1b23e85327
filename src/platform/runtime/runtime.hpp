#pragma once

// The runtime (platform/runtime/): the threads and loops (runtime), owned background tasks
// (task_group), wake-ups (wakeup), the clock and its manual twin (clock, manual_clock) and
// instants with their RFC 3339 form (time).

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/error.hpp"

namespace ondrel {

// The process's asynchronous runtime: a pool of worker threads for background work, and a
// loop of its own on the calling thread for the main flow, so the main flow (and whatever it
// awaits) resumes on the thread that started the process.
//
// Shutdown order, which the owner keeps: stop the background tasks and wait for them, stop the
// HTTP engine (its requests in flight end with an error and their coroutines finish), then
// destroy the runtime, which lets the workers finish what they still hold.
class Runtime {
 public:
  // One worker per available core when `workers` is 0.
  static Result<std::unique_ptr<Runtime>> create(unsigned workers = 0);

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& workers() noexcept { return workers_; }
  asio::io_context& main_loop() noexcept { return main_; }
  std::size_t worker_count() const noexcept { return threads_.size(); }

  // Runs `flow` on the calling thread until it finishes and gives its result.
  template <typename T>
  T block_on(asio::awaitable<T> flow) {
    auto future = asio::co_spawn(main_, std::move(flow), asio::use_future);
    main_.run();
    main_.restart();
    return future.get();
  }

 private:
  // How long the destructor lets the workers finish what they hold before dropping it.
  static constexpr std::chrono::seconds kShutdownGrace{5};

  Runtime() = default;
  void run_worker();

  asio::io_context main_{1};
  asio::io_context workers_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_workers_{workers_.get_executor()};
  std::vector<std::thread> threads_;
  std::mutex idle_mutex_;
  std::condition_variable idle_;
  std::size_t finished_threads_ = 0;
};

}  // namespace ondrel
