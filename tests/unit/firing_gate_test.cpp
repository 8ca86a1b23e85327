// The pure parts of a firing's way to the platform: the per-job gate that skips a firing while
// the one before still waits for its turn, the turn that holds the gate, and the tally of
// skips that the WARN report summarises.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "timers/firing_gate.hpp"
#include "timers/firing_turn.hpp"
#include "timers/skip_tally.hpp"

namespace ondrel {
namespace {

using namespace std::chrono_literals;
using Entry = FiringGate::Entry;

// Steps through a gate: 'E' a firing comes due (its entry is noted), 'L' the admitted one
// leaves for the wire, 'S' the job is stopped.
std::vector<Entry> step(FiringGate& gate, std::string_view steps) {
  std::vector<Entry> entries;
  for (const char step : steps) {
    if (step == 'E') {
      entries.push_back(gate.enter());
    } else if (step == 'L') {
      gate.left();
    } else {
      gate.stop();
    }
  }
  return entries;
}

TEST(FiringGate, OnlyOneFiringOfAJobWaitsForItsTurn) {
  using enum FiringGate::Entry;
  struct Case {
    std::string_view steps;
    std::vector<Entry> entries;
  };
  const Case cases[] = {
      {"E", {admitted}},
      {"EEE", {admitted, skipped, skipped}},
      // Once the waiting one is on the wire the next may wait, however many are on the wire.
      {"ELELE", {admitted, admitted, admitted}},
      {"ELEEL E", {admitted, admitted, skipped, admitted}},
      // A late second word of leaving changes nothing.
      {"ELLEE", {admitted, admitted, skipped}},
      {"LE", {admitted}},
      // Stopped, the job lets nothing through, whatever waited or left.
      {"S E", {stopped}},
      {"ESE", {admitted, stopped}},
      {"ESLE", {admitted, stopped}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.steps));
    FiringGate gate;
    std::string steps(c.steps);
    std::erase(steps, ' ');
    EXPECT_EQ(step(gate, steps), c.entries);
    EXPECT_EQ(gate.stopped(), steps.find('S') != std::string::npos);
  }
}

TEST(FiringGate, AStopWithdrawsTheTicketsOfTheCreationsUnderWay) {
  FiringGate gate;
  auto tracked = std::make_shared<http::Ticket>();
  auto finished = std::make_shared<http::Ticket>();
  gate.track(tracked);
  gate.track(finished);
  gate.forget(*finished);
  gate.stop();
  EXPECT_TRUE(tracked->withdrawn());
  EXPECT_FALSE(finished->withdrawn());
  // A creation that begins only after the stop is called off at once.
  auto late = std::make_shared<http::Ticket>();
  gate.track(late);
  EXPECT_TRUE(late->withdrawn());
}

// A turn holds its job's gate until its creation leaves for the wire or ends; a firing whose
// work is dropped unrun (a scheduler going away) must not leave the job skipping for ever.
TEST(FiringTurn, ATurnDroppedUnrunFreesItsGate) {
  auto gate = std::make_shared<FiringGate>();
  ASSERT_EQ(gate->enter(), Entry::admitted);
  {
    FiringTurn turn(gate, nullptr, 1, 0);
    EXPECT_EQ(gate->enter(), Entry::skipped);
    FiringTurn moved(std::move(turn));
    EXPECT_EQ(gate->enter(), Entry::skipped);
  }
  EXPECT_EQ(gate->enter(), Entry::admitted);
}

TEST(SkipTally, SummarisesTheSkipsSinceTheLastSummary) {
  const SkipTally::TimePoint t0{};
  SkipTally tally;
  EXPECT_EQ(tally.take(t0), std::nullopt);

  struct Case {
    std::vector<std::pair<std::int64_t, std::chrono::seconds>> skips;  // rule, at t0 + seconds
    std::chrono::seconds taken_at;
    SkipTally::Summary summary;
  };
  const Case cases[] = {
      {{{7, 0s}}, 10s, {.firings = 1, .rules = 1, .span = 10s}},
      {{{7, 20s}, {7, 21s}, {8, 22s}, {9, 29s}}, 30s, {.firings = 4, .rules = 3, .span = 10s}},
      // The span runs from the first skip after the last summary, however late it is taken.
      {{{1, 100s}, {2, 100s}}, 130s, {.firings = 2, .rules = 2, .span = 30s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.summary.firings);
    std::vector<bool> first;
    for (const auto& [rule, at] : c.skips) {
      first.push_back(tally.add(rule, t0 + at));
    }
    std::vector<bool> expected(c.skips.size(), false);
    expected[0] = true;
    EXPECT_EQ(first, expected);
    EXPECT_EQ(tally.take(t0 + c.taken_at), c.summary);
    EXPECT_EQ(tally.take(t0 + c.taken_at), std::nullopt);
  }
}

}  // namespace
}  // namespace ondrel
