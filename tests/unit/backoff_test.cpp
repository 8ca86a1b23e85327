/*
 * Checks retry waits against a table of exact results, which works because the random draw is an
 * argument of backoff_delay, and checks the source of such draws on its own.
 */
#include "platform/runtime/backoff.hpp"

#include <gtest/gtest.h>

namespace ondrel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Case {
  const char* what;
  BackoffPolicy policy;
  std::uint32_t attempt;
  double random;
  milliseconds expected;
};

class BackoffDelay : public testing::TestWithParam<Case> {};

TEST_P(BackoffDelay, DoublesUpToTheCeilingAndTakesOffAtMostTheJitterShare) {
  const Case& c = GetParam();
  EXPECT_EQ(backoff_delay(c.policy, c.attempt, c.random), c.expected) << c.what;
}

// The values are the first wait, the ceiling and the largest share that jitter may take off.
const BackoffPolicy kBroker{seconds(1), seconds(30), 0.2};
const BackoffPolicy kListing{seconds(5), seconds(60), 0.2};
const BackoffPolicy kExact{seconds(1), seconds(30), 0.0};

// The ceiling applies before the jitter: for kBroker, attempt 6 doubles 1 s five times to 32 s, is
// cut to 30 s, and a draw of 0.5 then takes off half of the 20 % share, 3 s, leaving 27 s. A draw
// of 7.0 counts as 1.0, so 1 s loses 200 ms.
INSTANTIATE_TEST_SUITE_P(
    Table, BackoffDelay,
    testing::Values(Case{"first wait", kBroker, 1, 0.0, seconds(1)},
                    Case{"attempt 0 reads as the first", kBroker, 0, 0.0, seconds(1)},
                    Case{"doubles", kBroker, 2, 0.0, seconds(2)},
                    Case{"doubles again", kBroker, 5, 0.0, seconds(16)},
                    Case{"stops at the ceiling", kBroker, 6, 0.0, seconds(30)},
                    Case{"a long outage cannot overflow", kBroker, 4'000'000'000u, 0.0,
                         seconds(30)},
                    Case{"jitter takes a share off", kBroker, 6, 0.5, seconds(27)},
                    Case{"never more than the share", kBroker, 6, 1.0, seconds(24)},
                    Case{"a draw out of range is clamped", kBroker, 1, 7.0, milliseconds(800)},
                    Case{"no jitter", kExact, 3, 0.9, seconds(4)},
                    Case{"listing: 5 s doubling", kListing, 3, 0.0, seconds(20)},
                    Case{"listing: at most 60 s", kListing, 9, 0.0, seconds(60)}));

TEST(BackoffRandom, DrawsFromTheUnitInterval) {
  for (int i = 0; i < 1000; ++i) {
    const double draw = backoff_random();
    ASSERT_GE(draw, 0.0);
    ASSERT_LT(draw, 1.0);
  }
}

}  // namespace
}  // namespace ondrel
