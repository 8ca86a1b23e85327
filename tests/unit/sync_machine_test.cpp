#include "lifecycle/sync_machine.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ondrel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

enum class Step { ask, begin, message, complete, incomplete, abandoned };
struct Input {
  Step step;
  std::int64_t rule = 0;
};

struct Case {
  const char* what;
  seconds resync_interval;
  std::vector<Input> inputs;
  bool list_now;
  milliseconds wait;
  // Of rules 1 to 4, those the listing under way leaves alone.
  std::vector<std::int64_t> left_alone{};
};

void apply(SyncMachine& machine, const Input& input) {
  switch (input.step) {
    case Step::ask:
      machine.resync_asked();
      return;
    case Step::begin:
      machine.listing_begun();
      return;
    case Step::message:
      machine.message_handled(input.rule);
      return;
    case Step::complete:
      machine.listing_ended(SyncMachine::Outcome::complete);
      return;
    case Step::incomplete:
      machine.listing_ended(SyncMachine::Outcome::incomplete);
      return;
    case Step::abandoned:
      machine.listing_abandoned();
      return;
  }
}

class SyncMachineSteps : public testing::TestWithParam<Case> {};

TEST_P(SyncMachineSteps, DecidesWhenToListAndWhatAListingLeavesAlone) {
  const Case& c = GetParam();
  SyncMachine machine(SyncMachine::Policy{.resync_interval = c.resync_interval,
                                          .retry = {seconds(5), seconds(60), 0.2}});
  for (const Input& input : c.inputs) {
    apply(machine, input);
  }
  EXPECT_EQ(machine.list_now(), c.list_now) << c.what;
  EXPECT_EQ(machine.next_wait(0.0), c.wait) << c.what;
  std::vector<std::int64_t> left_alone;
  for (std::int64_t rule = 1; rule <= 4; ++rule) {
    if (machine.leaves_alone(rule)) {
      left_alone.push_back(rule);
    }
  }
  EXPECT_EQ(left_alone, c.left_alone) << c.what;
}

constexpr seconds kNever{0};
constexpr milliseconds kIdle = SyncMachine::IDLE_WAIT;
const Input kAsk{Step::ask};
const Input kBegin{Step::begin};
const Input kComplete{Step::complete};
const Input kIncomplete{Step::incomplete};
const Input kAbandoned{Step::abandoned};
Input message(std::int64_t rule) {
  return Input{Step::message, rule};
}

INSTANTIATE_TEST_SUITE_P(
    Table, SyncMachineSteps,
    testing::Values(
        Case{"without a reason it waits for the session's end", kNever, {}, false, kIdle},
        Case{"periodic listings", seconds(3), {}, true, seconds(3)},
        Case{"an ask lists at once", kNever, {kAsk}, true, milliseconds(0)},
        Case{"an ask made before a listing began is served by it",
             kNever,
             {kAsk, kBegin, kComplete},
             false,
             kIdle},
        Case{"an ask made during a listing asks for another one",
             kNever,
             {kBegin, kAsk, kComplete},
             true,
             milliseconds(0)},
        Case{"a failed listing is retried after the first wait",
             kNever,
             {kBegin, kIncomplete},
             true,
             seconds(5)},
        Case{"a retry comes before the next periodic listing",
             seconds(60),
             {kBegin, kIncomplete},
             true,
             seconds(5)},
        Case{"consecutive failures double the wait",
             kNever,
             {kBegin, kIncomplete, kBegin, kIncomplete, kBegin, kIncomplete},
             true,
             seconds(20)},
        Case{"a complete listing ends the retries",
             kNever,
             {kBegin, kIncomplete, kBegin, kComplete},
             false,
             kIdle},
        Case{"an abandoned listing counts as no attempt",
             kNever,
             {kBegin, kIncomplete, kBegin, kAbandoned},
             true,
             seconds(5)},
        Case{"a message handled during a listing takes its rule out of it",
             kNever,
             {kBegin, message(2), message(4)},
             false,
             kIdle,
             {2, 4}},
        Case{"a message handled before the listing was asked for is older than it",
             kNever,
             {message(2), kBegin, message(3)},
             false,
             kIdle,
             {3}},
        Case{"each listing starts afresh",
             kNever,
             {kBegin, message(2), kComplete, kBegin, message(3)},
             false,
             kIdle,
             {3}},
        Case{"after its end a listing leaves nothing alone",
             kNever,
             {kBegin, message(2), kIncomplete},
             true,
             seconds(5),
             {}}));

TEST(SyncMachine, TellsTheFullRetryWaitForTheLog) {
  SyncMachine machine(
      SyncMachine::Policy{.resync_interval = kNever, .retry = {seconds(5), seconds(60), 0.2}});
  std::vector<std::optional<milliseconds>> told;
  for (int attempt = 0; attempt < 5; ++attempt) {
    machine.listing_begun();
    told.push_back(machine.listing_ended(SyncMachine::Outcome::incomplete));
  }
  machine.listing_begun();
  told.push_back(machine.listing_ended(SyncMachine::Outcome::complete));
  EXPECT_EQ(told,
            (std::vector<std::optional<milliseconds>>{seconds(5), seconds(10), seconds(20),
                                                      seconds(40), seconds(60), std::nullopt}));
  EXPECT_EQ(machine.failures(), 0u);
}

}  // namespace
}  // namespace ondrel
