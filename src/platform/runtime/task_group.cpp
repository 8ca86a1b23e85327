#include "platform/runtime/task_group.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <system_error>

#include "platform/log.hpp"

namespace ondrel {

// An entry of the group: what a stop reaches, on the entry's strand (or the single thread that
// stands for one).
struct TaskGroup::Task {
  explicit Task(asio::any_io_executor strand) : strand(std::move(strand)) {}
  virtual ~Task() = default;
  // Emits a terminal cancellation to whatever of the entry runs; on its strand only.
  virtual void cancel() = 0;

  asio::any_io_executor strand;
  std::list<std::shared_ptr<Task>>::iterator position;
};

struct TaskGroup::SingleTask final : Task {
  SingleTask(std::string name, asio::any_io_executor strand)
      : Task(std::move(strand)), name(std::move(name)) {}
  void cancel() override { signal.emit(asio::cancellation_type::terminal); }

  std::string name;
  asio::cancellation_signal signal;
};

struct TaskGroup::BatchTask final : Task {
  BatchTask(std::shared_ptr<State> group, asio::any_io_executor strand, std::size_t capacity,
            MemberName name)
      : Task(std::move(strand)),
        group(std::move(group)),
        name(std::move(name)),
        capacity(capacity),
        signals(std::make_unique<asio::cancellation_signal[]>(capacity)) {}
  // A signal whose member never started, or has ended, has no handler: emitting is a no-op.
  void cancel() override {
    cancelled = true;
    for (std::size_t index = 0; index < capacity; ++index) {
      signals[index].emit(asio::cancellation_type::terminal);
    }
  }

  // Reached through the batch, so that a member's end touches the batch's reference count
  // rather than the group's, which every thread shares.
  const std::shared_ptr<State> group;
  const MemberName name;
  const std::size_t capacity;
  // On the strand only.
  const std::unique_ptr<asio::cancellation_signal[]> signals;
  bool cancelled = false;
  // Members not yet ended, and one more while the handle is open.
  std::atomic<std::size_t> pending = 1;
};

namespace {

bool is_cancellation(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Logs a task's end unless it ended well or because its group stopped it; `name` is called
// only then.
template <typename Name>
void report_end(const std::atomic<bool>& stopping, const std::exception_ptr& failure,
                const Result<void>& outcome, const Name& name) {
  if (failure) {
    if (!(stopping.load(std::memory_order_acquire) && is_cancellation(failure))) {
      log::error("Task {} failed: {}", name(), describe(failure));
    }
  } else if (!outcome) {
    log::error("Task {} failed: {}", name(), outcome.error().message());
  }
}

}  // namespace

TaskGroup::TaskGroup(asio::any_io_executor executor) : executor_(std::move(executor)) {}

TaskGroup::~TaskGroup() {
  stop();
}

TaskGroup::Strand TaskGroup::make_strand() const {
  return asio::make_strand(executor_);
}

void TaskGroup::spawn(std::string name, asio::awaitable<Result<void>> task) {
  spawn_on(make_strand(), std::move(name), std::move(task));
}

void TaskGroup::spawn_on(const Strand& strand, std::string name,
                         asio::awaitable<Result<void>> task) {
  auto entry = std::make_shared<SingleTask>(std::move(name), strand);
  if (!state_->enter(entry)) {
    return;
  }
  auto on_end = [state = state_, entry](std::exception_ptr failure, Result<void> outcome) {
    report_end(state->stopping, failure, outcome, [&] { return entry->name; });
    state->finished(entry);
  };
  asio::co_spawn(entry->strand, std::move(task),
                 asio::bind_cancellation_slot(entry->signal.slot(), std::move(on_end)));
}

std::optional<TaskGroup::Batch> TaskGroup::open_batch(const asio::any_io_executor& strand,
                                                      std::size_t capacity, MemberName name) {
  auto entry = std::make_shared<BatchTask>(state_, strand, capacity, std::move(name));
  if (!state_->enter(entry)) {
    return std::nullopt;
  }
  return Batch(std::move(entry));
}

bool TaskGroup::Batch::open() const noexcept {
  return !task_->cancelled && !task_->group->stopping.load(std::memory_order_acquire);
}

// Only the batch's own flag is read per member: the group's flag is shared with every thread,
// and the stop's cancellation, which sets the batch's, reaches every member started before it.
void TaskGroup::Batch::start(std::size_t index, asio::awaitable<Result<void>> task) {
  if (task_->cancelled || index >= task_->capacity) {
    return;  // the task's frame goes unrun with `task`
  }
  task_->pending.fetch_add(1, std::memory_order_relaxed);
  auto on_end = [entry = task_, index](std::exception_ptr failure, Result<void> outcome) {
    report_end(entry->group->stopping, failure, outcome, [&] { return entry->name(index); });
    if (entry->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      entry->group->finished(entry);
    }
  };
  asio::co_spawn(task_->strand, std::move(task),
                 asio::bind_cancellation_slot(task_->signals[index].slot(), std::move(on_end)));
}

TaskGroup::Batch::~Batch() {
  if (task_ && task_->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    task_->group->finished(task_);
  }
}

void TaskGroup::stop() {
  std::lock_guard lock(state_->mutex);
  state_->stopping.store(true, std::memory_order_release);
  for (const std::shared_ptr<Task>& task : state_->tasks) {
    // A cancellation signal is not thread-safe: it is emitted on the task's own strand.
    asio::post(task->strand, [task] { task->cancel(); });
  }
}

bool TaskGroup::State::enter(const std::shared_ptr<Task>& task) {
  std::lock_guard lock(mutex);
  if (stopping.load(std::memory_order_relaxed)) {
    return false;
  }
  task->position = tasks.insert(tasks.end(), task);
  return true;
}

void TaskGroup::State::finished(const std::shared_ptr<Task>& task) {
  std::vector<std::weak_ptr<Wakeup<bool>>> to_wake;
  {
    std::lock_guard lock(mutex);
    tasks.erase(task->position);
    if (tasks.empty()) {
      to_wake.swap(waiters);
    }
  }
  for (auto& waiter : to_wake) {
    if (auto wakeup = waiter.lock()) {
      wakeup->deliver(true);
    }
  }
}

asio::awaitable<void> TaskGroup::wait() {
  auto waiter = Wakeup<bool>::make(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->tasks.empty()) {
      co_return;
    }
    state_->waiters.push_back(waiter);
  }
  co_await waiter->wait();
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->tasks.size();
}

}  // namespace ondrel
