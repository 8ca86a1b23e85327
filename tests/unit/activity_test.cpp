#include "lease/activity.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "platform/runtime/manual_clock.hpp"

namespace ondrel {
namespace {

using namespace std::chrono_literals;

// An activity on a manual clock, with one lease attempt's proof, ticked as the keeper ticks.
class ActivityTest : public ::testing::Test {
 protected:
  void heard_now(Activity::HeardAt& heard) {
    heard.store(Activity::steady_nanos(clock->steady_now()));
  }
  // Time passing with the process running: seen every quarter of the fence.
  void run_for(std::chrono::nanoseconds span) {
    for (auto left = span; left > 0ns; left -= activity.fence() / 4) {
      const auto step = std::min<std::chrono::nanoseconds>(left, activity.fence() / 4);
      clock->advance(step);
      activity.seen_running();
    }
  }
  // Acquired on a connection that heard the broker just now.
  void acquire(std::chrono::nanoseconds fence = 2s) {
    heard_now(*proof);
    activity.hold(proof, fence, clock->steady_now());
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Activity activity{clock, 2s};
  std::shared_ptr<Activity::HeardAt> proof = std::make_shared<Activity::HeardAt>(0);
};

// The holder proves its lease by hearing from the broker: it creates events from the moment
// it holds the lease until the broker has been silent for longer than the fence, and again
// as soon as it hears from it, until the lease is released.
TEST_F(ActivityTest, CreatesWhileTheLeaseIsHeldAndTheBrokerHeardWithinTheFence) {
  EXPECT_FALSE(activity.creating());  // a standby until the lease is won
  acquire();
  EXPECT_TRUE(activity.holding());
  EXPECT_TRUE(activity.creating());
  run_for(2s);
  EXPECT_TRUE(activity.creating());  // silent for exactly the fence
  clock->advance(1ns);
  EXPECT_FALSE(activity.creating());  // one instant longer: no longer provable
  heard_now(*proof);
  EXPECT_TRUE(activity.creating());

  activity.release();
  EXPECT_FALSE(activity.holding());
  EXPECT_FALSE(activity.creating());
  // Won again after a long standby: the silence before counts for nothing.
  run_for(1min);
  acquire();
  EXPECT_TRUE(activity.creating());
}

// The fence is the heartbeat agreed on the held connection, not the one the activity was
// made with; and what a former attempt's connection hears proves nothing for the lease.
TEST_F(ActivityTest, TheHeldConnectionsOwnProofAndHeartbeatCount) {
  Activity configured(clock, 30s);
  heard_now(*proof);
  configured.hold(proof, 2s, clock->steady_now());
  clock->advance(2s + 1ms);
  EXPECT_FALSE(configured.creating());

  auto refused = std::make_shared<Activity::HeardAt>(0);
  acquire();
  activity.release();
  auto next = std::make_shared<Activity::HeardAt>(0);
  activity.hold(next, 2s, clock->steady_now());
  heard_now(*refused);
  heard_now(*proof);
  EXPECT_FALSE(activity.creating());  // the held connection itself heard nothing yet
  heard_now(*next);
  EXPECT_TRUE(activity.creating());
}

// A process stopped for longer than the fence reads, when it runs again, whatever waited on
// the socket as if it had just arrived. Whoever notices the gap first (a tick, a firing's
// question, the acquisition itself), nothing is created until an exchange with the broker
// begun after the thaw has completed.
TEST_F(ActivityTest, AThawCreatesNothingUntilAnExchangeBegunAfterItCompletes) {
  enum class Noticed { by_a_tick, by_a_question, by_the_acquisition };
  for (const Noticed noticed :
       {Noticed::by_a_tick, Noticed::by_a_question, Noticed::by_the_acquisition}) {
    SCOPED_TRACE(static_cast<int>(noticed));
    proof = std::make_shared<Activity::HeardAt>(0);
    activity.release();
    const Clock::SteadyTime begun = clock->steady_now();
    if (noticed != Noticed::by_the_acquisition) {
      acquire();
      run_for(1s);
    }
    const Clock::SteadyTime before_the_stop = clock->steady_now();
    clock->advance(10s);  // SIGSTOP ... SIGCONT
    heard_now(*proof);    // the frames that waited, read now
    switch (noticed) {
      case Noticed::by_a_tick:
        EXPECT_TRUE(activity.seen_running());
        break;
      case Noticed::by_a_question:
        break;
      case Noticed::by_the_acquisition:
        activity.hold(proof, 2s, begun);
        break;
    }
    EXPECT_FALSE(activity.creating());
    EXPECT_TRUE(activity.unconfirmed());
    run_for(100ms);
    heard_now(*proof);
    EXPECT_FALSE(activity.creating());  // more frames prove nothing either
    activity.confirm(before_the_stop);  // an answer to a question asked before the stop
    EXPECT_FALSE(activity.creating());

    const Clock::SteadyTime asked = clock->steady_now();
    run_for(5ms);
    heard_now(*proof);
    activity.confirm(asked);
    EXPECT_FALSE(activity.unconfirmed());
    EXPECT_TRUE(activity.creating());
    run_for(1min);  // ticks keep it so; the broker must still be heard
    heard_now(*proof);
    EXPECT_TRUE(activity.creating());
  }
}

// A gap no longer than the fence is no thaw: ticks that come late, as on a busy machine, do
// not stop the holder.
TEST_F(ActivityTest, AGapWithinTheFenceIsNoThaw) {
  acquire();
  clock->advance(2s);
  heard_now(*proof);
  EXPECT_FALSE(activity.seen_running());
  EXPECT_TRUE(activity.creating());
}

}  // namespace
}  // namespace ondrel
