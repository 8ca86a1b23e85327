#include "platform/scheduler/take_ahead.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>

namespace ondrel {
namespace {

using namespace std::chrono_literals;
using Kind = TakeAhead::Sleep::Kind;
using Move = TakeAhead::Move;
using WaitEnd = TakeAhead::WaitEnd;

constexpr std::int64_t kDue = 1'750'000'060;

Instant at(std::int64_t seconds, std::chrono::nanoseconds after = 0ns) {
  return *Instant::from_unix(seconds, static_cast<std::uint32_t>(after.count()));
}

// The instant `before` ahead of the start of `second`.
Instant ahead(std::int64_t second, std::chrono::nanoseconds before) {
  return at(second - 1, 1s - before);
}

TakeAhead::Sleep until_woken() {
  return {.kind = Kind::until_woken, .until = {}, .span = {}};
}
TakeAhead::Sleep until(Instant instant) {
  return {.kind = Kind::until, .until = instant, .span = {}};
}
TakeAhead::Sleep span(std::chrono::nanoseconds left) {
  return {.kind = Kind::span, .until = {}, .span = left};
}
TakeAhead::Sleep none() {
  return {.kind = Kind::none, .until = {}, .span = {}};
}

void expect_sleep(const TakeAhead::Sleep& actual, const TakeAhead::Sleep& expected) {
  EXPECT_EQ(static_cast<int>(actual.kind), static_cast<int>(expected.kind));
  EXPECT_EQ(actual.until, expected.until);
  EXPECT_EQ(actual.span, expected.span);
}

// One turn of the loop: what it plans, how it sleeps, how the wait ends, what it does then,
// and (after a take) which second it took and how long taking it took.
struct Turn {
  const char* what;
  std::optional<std::int64_t> earliest_due;
  Instant now;
  std::optional<std::int64_t> sleeping_until;
  TakeAhead::Sleep sleep;
  WaitEnd end;
  Move move;
  std::optional<std::int64_t> taken = std::nullopt;
  std::chrono::nanoseconds took{};
};

// The rows run in order on one planner, as the loop's turns do.
TEST(TakeAhead, TakesASecondsJobsAheadOfItAndStartsThemAtIt) {
  const Turn turns[] = {
      {"idle: only a wake-up ends the wait", std::nullopt, at(kDue - 60), std::nullopt,
       until_woken(), WaitEnd::woken, Move::take_due},
      {"a job due: the least lead before it, as nothing was taken yet", kDue, at(kDue - 60), kDue,
       until(ahead(kDue, 20ms)), WaitEnd::reached, Move::take_ahead, kDue, 100ms},
      {"taken: until the second itself, in steady time", kDue + 60, at(kDue - 1, 985ms), kDue,
       span(15ms), WaitEnd::woken, Move::take_due},
      {"woken meanwhile: the taken jobs stay taken", kDue + 60, at(kDue - 1, 995ms), kDue,
       span(5ms), WaitEnd::reached, Move::start_taken},
      {"the next second: three times the latest take ahead", kDue + 60, at(kDue), kDue + 60,
       until(ahead(kDue + 60, 300ms)), WaitEnd::reached, Move::take_ahead, kDue + 3600, 1s},
      {"the clock stepped past while taking: the second taken has come", kDue + 3660,
       at(kDue + 3600, 1ms), kDue + 3600, none(), WaitEnd::reached, Move::start_taken},
      {"a slow take: the lead stops at its longest", kDue + 3660, at(kDue + 3600, 2ms), kDue + 3660,
       until(ahead(kDue + 3660, 800ms)), WaitEnd::stopped, Move::stop},
  };
  TakeAhead planner;
  for (const Turn& turn : turns) {
    SCOPED_TRACE(turn.what);
    EXPECT_EQ(planner.plan_wait(turn.earliest_due), turn.sleeping_until);
    expect_sleep(planner.sleep(turn.now), turn.sleep);
    EXPECT_EQ(planner.wait_ended(turn.end), turn.move);
    if (turn.move == Move::take_ahead) {
      EXPECT_EQ(planner.ahead_second(), turn.earliest_due);
      ASSERT_TRUE(turn.taken);
      planner.taken_ahead(*turn.taken, turn.took);
    }
  }
}

// A planner in each state the loop can be in when a wait ends, and what each end makes of it.
TEST(TakeAhead, AWaitsEndDecidesTheMoveAndOnlyReachingTheSecondLetsTheTakenJobsGo) {
  enum class State { idle, due_planned, taken };
  struct Row {
    const char* what;
    State state;
    WaitEnd end;
    Move move;
    std::optional<std::int64_t> taken_after;
  };
  const Row rows[] = {
      {"idle, woken", State::idle, WaitEnd::woken, Move::take_due, std::nullopt},
      {"idle, stopped", State::idle, WaitEnd::stopped, Move::stop, std::nullopt},
      // Reached without a due second cannot come from a wake-up alone; it only looks again.
      {"idle, reached", State::idle, WaitEnd::reached, Move::take_due, std::nullopt},
      {"due planned, woken", State::due_planned, WaitEnd::woken, Move::take_due, std::nullopt},
      {"due planned, reached", State::due_planned, WaitEnd::reached, Move::take_ahead,
       std::nullopt},
      {"due planned, stopped", State::due_planned, WaitEnd::stopped, Move::stop, std::nullopt},
      {"taken, woken", State::taken, WaitEnd::woken, Move::take_due, kDue},
      {"taken, stopped", State::taken, WaitEnd::stopped, Move::stop, kDue},
      {"taken, reached", State::taken, WaitEnd::reached, Move::start_taken, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TakeAhead planner;
    if (row.state != State::idle) {
      planner.plan_wait(kDue);
    }
    if (row.state == State::taken) {
      ASSERT_EQ(planner.wait_ended(WaitEnd::reached), Move::take_ahead);
      planner.taken_ahead(kDue, 1ms);
      planner.plan_wait(kDue + 60);
    }
    EXPECT_EQ(planner.wait_ended(row.end), row.move);
    EXPECT_EQ(planner.taken_second(), row.taken_after);
  }
}

// Where the system clock cannot go the lead ahead, the jobs are taken at their second itself.
TEST(TakeAhead, ASecondAtTheStartOfTimeIsTakenAtItself) {
  TakeAhead planner;
  planner.plan_wait(Instant::MIN_UNIX_SECONDS);
  expect_sleep(planner.sleep(at(Instant::MIN_UNIX_SECONDS)), until(at(Instant::MIN_UNIX_SECONDS)));
}

TEST(TakeAhead, ASliceTakesWhatIsDueByTheLaterOfNowAndTheSecondTakenFor) {
  struct Row {
    std::int64_t now;
    std::optional<std::int64_t> ahead;
    std::int64_t second;
  };
  const Row rows[] = {
      {kDue, std::nullopt, kDue},
      {kDue - 1, kDue, kDue},            // ahead of the second
      {kDue + 3600, kDue, kDue + 3600},  // the clock stepped past it meanwhile
      {kDue - 3600, kDue, kDue},         // or back: the second's jobs are still its own
  };
  for (const Row& row : rows) {
    EXPECT_EQ(TakeAhead::second_to_take(row.now, row.ahead), row.second) << row.now;
  }
}

TEST(TakeAhead, AnAddedJobWakesTheLoopWhenDueSoonerOrAfterAStepBack) {
  struct Row {
    const char* what;
    std::optional<std::int64_t> added_due;
    std::optional<std::int64_t> sleeping_until;
    std::int64_t stepped_back;
    bool wakes;
  };
  const Row rows[] = {
      {"due sooner", kDue - 1, kDue, 0, true},
      {"due at the second slept towards", kDue, kDue, 0, false},
      {"due later", kDue + 1, kDue, 0, false},
      {"a loop that sleeps until woken", kDue, std::nullopt, 0, true},
      {"never due", std::nullopt, kDue, 0, false},
      {"never due, to a loop that sleeps until woken", std::nullopt, std::nullopt, 0, false},
      {"due later, but the clock stepped back", kDue + 1, kDue, 3600, true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(TakeAhead::wakes_loop(row.added_due, row.sleeping_until, row.stepped_back), row.wakes)
        << row.what;
  }
}

}  // namespace
}  // namespace ondrel
