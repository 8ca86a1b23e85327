/*
 * Runs sleeps on two clocks: a ManualClock that the tests move by hand, and the real clock
 * returned by system_clock(). Each sleep is a coroutine spawned on an io_context, and its
 * completion handler records the Wake it ended with. On the manual clock a sleep is registered
 * only once the loop has been polled, and a woken one reports only at the next poll, so the tests
 * alternate between moving the clock and polling. The real clock runs in real time, and its long
 * sleeps are ended through cancellation signals.
 */
#include "platform/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/manual_clock.hpp"

namespace ondrel {
namespace {

using namespace std::chrono_literals;

// Dereferences the optional unchecked, so the argument has to lie in the range an Instant can
// hold.
Instant at(std::int64_t unix_seconds) {
  return *Instant::from_unix(unix_seconds);
}

// Records how and in which order the sleeps of one loop end.
struct Sleeps {
  asio::io_context loop;
  std::vector<std::string> ended;

  // The handler keeps `this`, so the object must stay where it is while a sleep is pending. An
  // entry holds the name and the Wake as a number, so one vector comparison checks order and
  // outcome together.
  void start(std::string name, asio::awaitable<Wake> sleep) {
    asio::co_spawn(loop, std::move(sleep), [this, name](std::exception_ptr, Wake wake) {
      ended.push_back(name + ":" + std::to_string(static_cast<int>(wake)));
    });
  }
  // poll() runs what is ready without waiting and leaves the loop stopped once it is out of work.
  // Without restart() a later poll on a stopped loop would return at once and run nothing.
  void settle() {
    loop.restart();
    loop.poll();
  }
};

constexpr int kElapsed = static_cast<int>(Wake::elapsed);

TEST(ManualClock, WakesSleepersInDeadlineOrderAcrossBothKinds) {
  ManualClock clock(at(1'000));
  Sleeps sleeps;
  // Started out of deadline order, so the order of starting cannot pass for the order of waking.
  sleeps.start("wall+30", clock.sleep_until(at(1'030)));
  sleeps.start("steady+10", clock.sleep_for(10s));
  sleeps.start("steady+20", clock.sleep_for(20s));
  sleeps.start("wall+20", clock.sleep_until(at(1'020)));
  sleeps.settle();
  EXPECT_EQ(clock.sleepers(), 4u);

  // One second short of the nearest deadline, steady+10.
  clock.advance(9s);
  sleeps.settle();
  EXPECT_TRUE(sleeps.ended.empty());

  // Passes all four deadlines in one jump. steady+20 and wall+20 fall due at the same moment and
  // end in the order they were started.
  clock.advance(1h);
  sleeps.settle();
  const std::string e = ":" + std::to_string(kElapsed);
  EXPECT_EQ(sleeps.ended, (std::vector<std::string>{"steady+10" + e, "steady+20" + e, "wall+20" + e,
                                                    "wall+30" + e}));
  EXPECT_EQ(clock.now(), at(1'000 + 9 + 3600));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, ASteppedSystemClockWakesWallSleepersOnly) {
  ManualClock clock(at(1'000));
  Sleeps sleeps;
  sleeps.start("past", clock.sleep_until(at(1'100)));
  sleeps.start("future", clock.sleep_until(at(9'000)));
  sleeps.start("steady", clock.sleep_for(1s));
  sleeps.settle();
  const auto before = clock.steady_now();

  // 5'000 lies beyond 1'100, so "past" has elapsed. "future" is not due before 9'000 but is woken
  // as well, with clock_stepped. The steady sleeper does not notice and remains the one still
  // counted.
  clock.set_system_time(at(5'000));
  sleeps.settle();
  EXPECT_EQ(sleeps.ended, (std::vector<std::string>{
                              "past:" + std::to_string(kElapsed),
                              "future:" + std::to_string(static_cast<int>(Wake::clock_stepped))}));
  EXPECT_EQ(clock.steady_now(), before);
  EXPECT_EQ(clock.sleepers(), 1u);

  // Backwards too: time before the old reading is fine, and a deadline already past is not slept.
  clock.set_system_time(at(10));
  sleeps.start("already", clock.sleep_until(at(5)));
  sleeps.settle();
  EXPECT_EQ(sleeps.ended.back(), "already:" + std::to_string(kElapsed));
}

TEST(ManualClock, CancellingASleeperEndsItAndForgetsIt) {
  ManualClock clock;
  asio::io_context loop;
  asio::cancellation_signal signal;
  // Empty until the handler runs, so the comparison below also fails if the sleep never ends.
  std::optional<Wake> outcome;
  asio::co_spawn(loop, clock.sleep_for(1h),
                 asio::bind_cancellation_slot(
                     signal.slot(), [&](std::exception_ptr, Wake wake) { outcome = wake; }));
  loop.poll();
  ASSERT_EQ(clock.sleepers(), 1u);
  signal.emit(asio::cancellation_type::terminal);
  loop.restart();
  loop.poll();
  EXPECT_EQ(outcome, Wake::cancelled);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(SystemClock, SleepsElapseAndTellCancellation) {
  const auto clock = system_clock();
  asio::io_context loop;
  std::vector<Wake> outcomes;
  const Instant start = clock->now();
  asio::co_spawn(loop, clock->sleep_for(5ms),
                 [&](std::exception_ptr, Wake wake) { outcomes.push_back(wake); });
  // A wall deadline a moment ahead: served by the kernel's timer on the system clock.
  const Instant soon = *Instant::from_unix(start.unix_seconds() + 1, start.subsec_nanos());
  asio::co_spawn(loop, clock->sleep_until(soon),
                 [&](std::exception_ptr, Wake wake) { outcomes.push_back(wake); });

  asio::cancellation_signal signal;
  asio::co_spawn(loop, clock->sleep_until(*Instant::from_unix(start.unix_seconds() + 3600)),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, Wake wake) {
                   outcomes.push_back(wake);
                 }));
  // 20 ms lies between the 5 ms sleep and the one-second deadline, which fixes the order elapsed,
  // cancelled, elapsed. The cancellation also lets run() return without waiting out the hour.
  asio::steady_timer cancel_later(loop, 20ms);
  cancel_later.async_wait([&](std::error_code) { signal.emit(asio::cancellation_type::terminal); });
  loop.run();

  EXPECT_EQ(outcomes, (std::vector<Wake>{Wake::elapsed, Wake::cancelled, Wake::elapsed}));
  EXPECT_GE(clock->now(), soon);
}

TEST(SystemClock, ADeadlineAlreadyPastOrBeyondTheClockIsHandled) {
  const auto clock = system_clock();
  asio::io_context loop;
  std::vector<Wake> outcomes;
  asio::co_spawn(loop, clock->sleep_until(*Instant::from_unix(0)),
                 [&](std::exception_ptr, Wake wake) { outcomes.push_back(wake); });
  // Year 9999: never reached, so only cancellation ends it.
  asio::cancellation_signal signal;
  asio::co_spawn(loop, clock->sleep_until(*Instant::from_unix(Instant::MAX_UNIX_SECONDS)),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, Wake wake) {
                   outcomes.push_back(wake);
                 }));
  asio::cancellation_signal other_signal;
  // About 292 years. Added to a positive 64-bit nanosecond reading it would overflow, and a
  // wrapped deadline would look already past.
  asio::co_spawn(
      loop, clock->sleep_for(std::chrono::nanoseconds::max()),
      asio::bind_cancellation_slot(
          other_signal.slot(), [&](std::exception_ptr, Wake wake) { outcomes.push_back(wake); }));
  // poll(), because run() would wait for the two far sleeps. A far deadline taken for a past one
  // would show up here as an extra `elapsed`.
  loop.poll();
  ASSERT_EQ(outcomes, std::vector<Wake>{Wake::elapsed});
  signal.emit(asio::cancellation_type::terminal);
  other_signal.emit(asio::cancellation_type::terminal);
  loop.run();
  EXPECT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[1], Wake::cancelled);
  EXPECT_EQ(outcomes[2], Wake::cancelled);
}

}  // namespace
}  // namespace ondrel
