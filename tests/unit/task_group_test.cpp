#include "platform/runtime/task_group.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/log.hpp"
#include "platform/runtime/clock.hpp"

namespace ondrel {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// A pool of worker threads like the service's, and a way to block on a coroutine from the test.
class TaskGroupTest : public testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) {
      threads_.emplace_back([this] { pool_.run(); });
    }
  }
  void TearDown() override {
    guard_.reset();
    for (auto& thread : threads_) {
      thread.join();
    }
  }
  void wait_for_all(TaskGroup& group) {
    asio::co_spawn(pool_, group.wait(), asio::use_future).get();
  }

  asio::io_context pool_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{pool_.get_executor()};
  std::vector<std::thread> threads_;
  log::Capture capture_;
};

TEST_F(TaskGroupTest, WaitsForEveryTaskAndLogsEachFailureOnceWhereItEnds) {
  TaskGroup group(pool_.get_executor());
  std::atomic<int> completed = 0;
  for (int i = 0; i < 50; ++i) {
    // Lambda coroutines take what they use as parameters: captures die with the lambda.
    group.spawn("worker", [](std::atomic<int>& done) -> asio::awaitable<Result<void>> {
      co_await system_clock()->sleep_for(1ms);
      ++done;
      co_return Result<void>();
    }(completed));
  }
  group.spawn("broken", []() -> asio::awaitable<Result<void>> { co_return fail("it broke"); }());
  group.spawn("thrower", []() -> asio::awaitable<Result<void>> {
    throw std::runtime_error("thrown inside");
    co_return Result<void>();
  }());
  wait_for_all(group);

  EXPECT_EQ(completed, 50);
  EXPECT_EQ(group.running(), 0u);
  const auto lines = capture_.messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Task broken failed: it broke"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Task thrower failed: thrown inside"), 1);
  EXPECT_EQ(lines.size(), 2u);
}

TEST_F(TaskGroupTest, StopEndsWaitingTasksQuietlyAndRefusesNewOnes) {
  TaskGroup group(pool_.get_executor());
  std::atomic<int> cancelled = 0;
  for (int i = 0; i < 8; ++i) {
    group.spawn("sleeper", [](std::atomic<int>& ended) -> asio::awaitable<Result<void>> {
      if (co_await system_clock()->sleep_for(1h) == Wake::cancelled) {
        ++ended;
      }
      co_return Result<void>();
    }(cancelled));
  }
  // A task that ignores the outcome of its wait and waits again ends by asio's exception.
  group.spawn("stubborn", []() -> asio::awaitable<Result<void>> {
    while (true) {
      co_await system_clock()->sleep_for(1h);
    }
  }());
  while (group.running() != 9) {
    std::this_thread::yield();
  }
  std::this_thread::sleep_for(10ms);  // let them reach their waits; not needed for correctness
  group.stop();
  wait_for_all(group);
  EXPECT_EQ(cancelled, 8);

  bool ran = false;
  group.spawn("late", [](bool& started) -> asio::awaitable<Result<void>> {
    started = true;
    co_return Result<void>();
  }(ran));
  wait_for_all(group);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(capture_.messages().empty()) << testing::PrintToString(capture_.messages());
}

asio::awaitable<Result<void>> sleep_then_count(std::atomic<int>& cancelled) {
  if (co_await system_clock()->sleep_for(1h) == Wake::cancelled) {
    ++cancelled;
  }
  co_return Result<void>();
}

// A batch is one entry of the group however many members it starts: the group waits for all
// of them, a failure names its member, a stop reaches every member that started, and a member
// started once the group stops never runs.
TEST_F(TaskGroupTest, ABatchIsOneEntryWhoseMembersAreStoppedAndAwaitedTogether) {
  TaskGroup group(pool_.get_executor());
  const TaskGroup::Strand strand = group.make_strand();
  std::optional<TaskGroup::Batch> batch = group.open_batch(
      strand, 8, [](std::size_t index) { return fmt::format("member {}", index); });
  ASSERT_TRUE(batch);
  std::atomic<int> cancelled = 0;
  std::promise<void> started;
  asio::post(strand, [&] {
    for (std::size_t index = 0; index < 6; ++index) {
      batch->start(index, sleep_then_count(cancelled));
    }
    batch->start(6, []() -> asio::awaitable<Result<void>> { co_return fail("it broke"); }());
    batch.reset();
    started.set_value();
  });
  started.get_future().get();
  EXPECT_EQ(group.running(), 1u);
  group.stop();
  wait_for_all(group);
  EXPECT_EQ(cancelled, 6);
  EXPECT_THAT(capture_.messages(), testing::ElementsAre("Task member 6 failed: it broke"));

  EXPECT_FALSE(group.open_batch(strand, 8, [](std::size_t) { return "late"; }));
}

TEST_F(TaskGroupTest, WaitWithNoTasksReturnsAtOnce) {
  TaskGroup group(pool_.get_executor());
  wait_for_all(group);
  group.stop();
  wait_for_all(group);
}

}  // namespace
}  // namespace ondrel
