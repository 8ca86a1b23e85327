#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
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

  // Names a member of a batch by its place in it, for the log line of its failure only.
  using MemberName = std::function<std::string(std::size_t index)>;
  class Batch;

  // Opens one entry of the group for up to `capacity` tasks started together on `strand`, a
  // strand or an executor of a single thread, which runs one thing at a time as well:
  // thousands of tasks due at once then cost the group one lock and one list node per batch
  // rather than per task, and no name is made unless a member fails. The entry ends once the
  // batch handle is gone and every member has ended. None after stop(). Safe from any thread.
  std::optional<Batch> open_batch(const asio::any_io_executor& strand, std::size_t capacity,
                                  MemberName name);

  // Requests the end of every task: each gets a terminal cancellation on its own strand, so
  // its current wait ends. Idempotent; safe from any thread.
  void stop();

  // Completes once every task spawned has ended.
  asio::awaitable<void> wait();

  std::size_t running() const;

 private:
  struct Task;
  struct SingleTask;
  struct BatchTask;
  // Shared with the tasks' completion handlers, so a task that ends after the group is gone
  // still has somewhere to report.
  struct State {
    mutable std::mutex mutex;
    // Also read without the lock, by members about to start; on a line of its own, away from
    // the mutex and the list that every entry's start and end write.
    alignas(64) std::atomic<bool> stopping = false;
    std::list<std::shared_ptr<Task>> tasks;
    // Weak: a waiter belongs to its coroutine, which its loop may destroy before the end.
    std::vector<std::weak_ptr<Wakeup<bool>>> waiters;

    // Adds the task unless the group is stopping.
    bool enter(const std::shared_ptr<Task>& task);
    void finished(const std::shared_ptr<Task>& task);
  };

  asio::any_io_executor executor_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The handle of an open batch. Members start on the batch's strand, from there only; a member
// started after the group began to stop is dropped unrun. Destroying the handle closes the
// batch.
class TaskGroup::Batch {
 public:
  ~Batch();
  Batch(Batch&& other) noexcept = default;
  Batch& operator=(Batch&&) = delete;
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Whether a member would still start: false once the group is stopping. Members started
  // after a stop but before its cancellation reaches the batch's strand get it then.
  bool open() const noexcept;
  // Starts the member at `index`, below the batch's capacity and used once, which names it.
  void start(std::size_t index, asio::awaitable<Result<void>> task);

 private:
  friend class TaskGroup;
  explicit Batch(std::shared_ptr<BatchTask> task) : task_(std::move(task)) {}

  std::shared_ptr<BatchTask> task_;
};

}  // namespace ondrel
