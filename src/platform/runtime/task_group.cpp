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

struct TaskGroup::Task {
  Task(std::string name, asio::strand<asio::any_io_executor> strand)
      : name(std::move(name)), strand(std::move(strand)) {}

  std::string name;
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  std::list<std::shared_ptr<Task>>::iterator position;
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
  auto entry = std::make_shared<Task>(std::move(name), strand);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) {
      return;
    }
    entry->position = state_->tasks.insert(state_->tasks.end(), entry);
  }
  auto on_end = [state = state_, entry](std::exception_ptr failure, Result<void> outcome) {
    if (failure) {
      bool stopped;
      {
        std::lock_guard lock(state->mutex);
        stopped = state->stopping;
      }
      if (!(stopped && is_cancellation(failure))) {
        log::error("Task {} failed: {}", entry->name, describe(failure));
      }
    } else if (!outcome) {
      log::error("Task {} failed: {}", entry->name, outcome.error().message());
    }
    state->finished(entry);
  };
  asio::co_spawn(entry->strand, std::move(task),
                 asio::bind_cancellation_slot(entry->signal.slot(), std::move(on_end)));
}

void TaskGroup::stop() {
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  for (const std::shared_ptr<Task>& task : state_->tasks) {
    // A cancellation signal is not thread-safe: it is emitted on the task's own strand.
    asio::post(task->strand, [task] { task->signal.emit(asio::cancellation_type::terminal); });
  }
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
