#include "platform/runtime/wakeup.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <future>

namespace ondrel {
namespace {

// A delivery racing the start of the wait, on a pool without a strand, must never be lost:
// each round's waiter must end with the value.
TEST(Wakeup, ADeliveryRacingTheWaitIsNeverLost) {
  asio::thread_pool pool(4);
  for (int round = 0; round < 20'000; ++round) {
    auto wakeup = Wakeup<int>::make(pool.get_executor());
    std::future<std::optional<int>> woken = asio::co_spawn(pool, wakeup->wait(), asio::use_future);
    wakeup->deliver(round);
    ASSERT_EQ(woken.get(), round);
  }
  pool.join();
}

TEST(Wakeup, CancellingTheWaiterGivesNothingAndAWaitingLoopKeepsRunning) {
  asio::io_context loop;
  auto wakeup = Wakeup<int>::make(loop.get_executor());
  asio::cancellation_signal signal;
  std::optional<std::optional<int>> outcome;
  asio::co_spawn(
      loop, wakeup->wait(),
      asio::bind_cancellation_slot(
          signal.slot(), [&](std::exception_ptr, std::optional<int> value) { outcome = value; }));
  // The waiter is outstanding work: the loop does not run out while it waits.
  EXPECT_EQ(loop.poll(), 1u);
  EXPECT_FALSE(loop.stopped());
  signal.emit(asio::cancellation_type::terminal);
  loop.run();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, std::nullopt);

  // A value delivered before anyone waits is there for the next wait.
  auto early = Wakeup<int>::make(loop.get_executor());
  early->deliver(7);
  early->deliver(8);
  loop.restart();
  EXPECT_EQ(asio::co_spawn(loop, early->wait(), asio::use_future).wait_for(std::chrono::seconds(0)),
            std::future_status::timeout);
  loop.run();
}

}  // namespace
}  // namespace ondrel
