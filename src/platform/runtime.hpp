#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "platform/error.hpp"

namespace ondrel {

// The process's asynchronous runtime: a pool of worker threads for background work, and a
// loop of its own on the calling thread for the main flow, so the main flow (and whatever it
// awaits) resumes on the thread that started the process.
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
  Runtime() = default;

  asio::io_context main_{1};
  asio::io_context workers_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_workers_{workers_.get_executor()};
  std::vector<std::thread> threads_;
};

}  // namespace ondrel
