#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/runtime/wakeup.hpp"

// Owns background tasks: each runs on a strand of its own, can be stopped, and is waited for.
// A task that ends with an error or an exception is logged once, here, where it ends; a task
// that ends because it was stopped is not a failure.
namespace ondrel {

class TaskGroup {
 public:
  // Tasks run on `executor` (typically the worker pool), each on its own strand.
  explicit TaskGroup(asio::any_io_executor executor);
  // Stops whatever still runs; the tasks end on their own strands afterwards.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  using Strand = asio::strand<asio::any_io_executor>;

  // Starts `task`; its name goes into the log line of its failure. After stop(), the task is
  // not started. Safe from any thread.
  void spawn(std::string name, asio::awaitable<Result<void>> task);

  // The same on a strand that other tasks may share: they then take turns between their
  // waits. Thousands of tasks started at once cost one hand-over to the pool per strand rather
  // than one each, which wakes far fewer threads.
  void spawn_on(const Strand& strand, std::string name, asio::awaitable<Result<void>> task);
  Strand make_strand() const;

  // Requests the end of every task: each gets a terminal cancellation on its own strand, so
  // its current wait ends. Idempotent; safe from any thread.
  void stop();

  // Completes once every task spawned has ended.
  asio::awaitable<void> wait();

  std::size_t running() const;

 private:
  struct Task;
  // Shared with the tasks' completion handlers, so a task that ends after the group is gone
  // still has somewhere to report.
  struct State {
    mutable std::mutex mutex;
    bool stopping = false;
    std::list<std::shared_ptr<Task>> tasks;
    // Weak: a waiter belongs to its coroutine, which its loop may destroy before the end.
    std::vector<std::weak_ptr<Wakeup<bool>>> waiters;

    void finished(const std::shared_ptr<Task>& task);
  };

  asio::any_io_executor executor_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace ondrel
