#include "timers/activity.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "platform/runtime/manual_clock.hpp"

namespace ondrel {
namespace {

using namespace std::chrono_literals;

// The holder proves its lease by hearing from the broker: it creates events from the moment
// it holds the lease until the broker has been silent for longer than the fence, and again
// as soon as it hears from it, until the lease is released.
TEST(Activity, CreatesWhileTheLeaseIsHeldAndTheBrokerHeardWithinTheFence) {
  auto clock = std::make_shared<ManualClock>();
  Activity activity(clock, 2s);
  const auto heard_now = [&] {
    activity.heard_at()->store(Activity::steady_nanos(clock->steady_now()));
  };
  EXPECT_FALSE(activity.creating());  // a standby until the lease is won
  heard_now();
  EXPECT_FALSE(activity.creating());  // hearing the broker is no lease

  activity.hold();
  EXPECT_TRUE(activity.holding());
  EXPECT_TRUE(activity.creating());
  clock->advance(2s);
  EXPECT_TRUE(activity.creating());  // silent for exactly the fence
  clock->advance(1ns);
  EXPECT_FALSE(activity.creating());  // one instant longer: no longer provable
  heard_now();
  EXPECT_TRUE(activity.creating());

  activity.release();
  EXPECT_FALSE(activity.holding());
  EXPECT_FALSE(activity.creating());
  // Won again after a long standby: the silence before counts for nothing.
  clock->advance(1h);
  activity.hold();
  EXPECT_TRUE(activity.creating());
}

}  // namespace
}  // namespace ondrel
