#include "platform/scheduler/scheduler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/log.hpp"
#include "platform/runtime/manual_clock.hpp"
#include "platform/scheduler/agenda.hpp"
#include "platform/scheduler/firing_batch.hpp"
#include "platform/scheduler/schedule.hpp"

namespace ondrel {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::UnorderedElementsAre;

constexpr std::int64_t kStart = 1'750'000'000;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

Instant at(std::int64_t unix_seconds) {
  return *Instant::from_unix(unix_seconds);
}

// The due time of a successful answer; a failure fails the test.
template <typename T>
std::optional<T> ok(const Result<std::optional<T>>& answer) {
  EXPECT_TRUE(answer) << answer.error().message();
  return answer ? *answer : std::nullopt;
}

asio::awaitable<void> do_nothing(JobId, SchedulerHandle) {
  co_return;
}

const JobCallback kIdle = [](JobId id, SchedulerHandle handle) {
  return do_nothing(id, std::move(handle));
};

// Due every `step` seconds at the multiples of `step`, as a cron rule would name them.
NextAfter every(std::int64_t step) {
  return [step](std::int64_t after) -> std::optional<std::int64_t> {
    const std::int64_t floor = after >= 0 ? after / step : -((-after + step - 1) / step);
    return (floor + 1) * step;
  };
}

// A schedule of the seconds `rule` names, as a cron job keeps it.
Schedule cron_times(NextAfter rule) {
  return CronTimes{.next_after = std::make_shared<const NextAfter>(std::move(rule))};
}

// --- Identifiers ---------------------------------------------------------------------------

TEST(JobId, IsARandomVersion4UuidInLowerCase) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::unordered_set<JobId> seen;
  for (int i = 0; i < 1000; ++i) {
    const JobId id = JobId::random();
    ASSERT_TRUE(std::regex_match(id.text(), form)) << id.text();
    EXPECT_EQ(fmt::format("{}", id), id.text());
    EXPECT_TRUE(seen.insert(id).second);
  }
}

// --- Pure decisions ------------------------------------------------------------------------

struct NextDueCase {
  std::uint64_t period;
  std::int64_t origin;
  std::int64_t after;
  std::optional<std::int64_t> expected;
};

TEST(Schedule, RepeatingDueTimesKeepTheirPhaseAndNeverOverflow) {
  const std::int64_t last = LAST_DUE_SECOND;
  const std::int64_t half = last / 2;
  const NextDueCase cases[] = {
      {60, 1000, 999, 1060},  // before the first due time, after a step back past the origin
      {60, 1000, 1000, 1060},
      {60, 1000, 1059, 1060},
      {60, 1000, 1060, 1120},  // strictly after
      {60, 1000, 1000 + 60 * 1000 + 1, 1000 + 60 * 1001},
      {30, -100, -50, -40},  // before 1970
      {kU64Max, 1000, 1000, std::nullopt},
      {kU64Max, last, last, std::nullopt},
      {std::uint64_t(last - 1000), 1000, 1000, last},  // exactly the last second
      {std::uint64_t(last - 1000) + 1, 1000, 1000, std::nullopt},
      {std::uint64_t(half), 0, half, 2 * half},  // a multiple near the end still fits
      {std::uint64_t(half), 0, 2 * half, std::nullopt},
      {std::uint64_t(1) << 63, kStart, kStart, std::nullopt},
  };
  for (const NextDueCase& c : cases) {
    const Schedule schedule = Repeating{.period_seconds = c.period, .origin_second = c.origin};
    EXPECT_EQ(next_due(schedule, c.after), c.expected)
        << "period " << c.period << " origin " << c.origin << " after " << c.after;
  }
}

// The grid's seconds are fixed by period and phase alone: the first is the next one strictly
// after adding, wherever the phase lies, and none overflows.
TEST(Schedule, GridDueTimesAreTheNextGridSecondStrictlyAfter) {
  const std::int64_t last = LAST_DUE_SECOND;
  struct Case {
    std::uint64_t period;
    std::int64_t phase;
    std::int64_t after;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {10, 3, 1000, 1003},  // sooner than a period
      {10, 3, 1002, 1003},
      {10, 3, 1003, 1013},  // strictly after
      {10, 3, 1009, 1013},
      {10, 0, 1000, 1010},
      {10, 1003, 1000, 1003},  // a phase past `after` is on the same grid as its remainder
      {10, -7, 1000, 1003},
      {30, 5, -50, -25},         // before 1970
      {60, 59, last - 1, last},  // 9999-12-31T23:59:59Z is at :59
      {60, 59, last, std::nullopt},
      {kU64Max, 0, 1000, std::nullopt},
      {std::uint64_t(1) << 63, kStart + 5, kStart, kStart + 5},
  };
  for (const Case& c : cases) {
    const Schedule schedule = GridTimes{.period_seconds = c.period, .phase_second = c.phase};
    EXPECT_EQ(first_due(schedule, c.after), c.expected)
        << "period " << c.period << " phase " << c.phase << " after " << c.after;
    EXPECT_EQ(next_due(schedule, c.after), c.expected);
  }
}

TEST(Schedule, FirstDueTimes) {
  const Schedule repeating = Repeating{.period_seconds = 7200, .origin_second = kStart};
  EXPECT_EQ(first_due(repeating, kStart), kStart + 7200);
  // A one-shot job is due at its second even when that has passed, so a delay of 0 fires.
  EXPECT_EQ(first_due(OneShot{.due_second = kStart - 5}, kStart), kStart - 5);
  EXPECT_EQ(first_due(OneShot{.due_second = LAST_DUE_SECOND + 1}, kStart), std::nullopt);
  EXPECT_EQ(first_due(cron_times(every(90)), 1'000), 1'080);
  // A rule that does not move forward has no further due time rather than firing in a loop.
  const Schedule stuck = cron_times([](std::int64_t after) { return after; });
  EXPECT_EQ(first_due(stuck, kStart), std::nullopt);
  const Schedule ended = cron_times([](std::int64_t) { return std::nullopt; });
  EXPECT_EQ(first_due(ended, kStart), std::nullopt);
}

struct AfterCase {
  Schedule schedule;
  std::int64_t due;
  std::int64_t now;
  std::optional<std::int64_t> next;
  std::uint64_t missed;
  bool at_least;
};

TEST(Schedule, AJobThatMissedDueTimesFiresOnceAndCountsThem) {
  const Schedule minutely = Repeating{.period_seconds = 60, .origin_second = 1000};
  const Schedule cron = cron_times(every(10));
  const Schedule every_second = cron_times(every(1));
  const AfterCase cases[] = {
      {minutely, 1060, 1060, 1120, 0, false},  // on time
      {minutely, 1060, 1119, 1120, 0, false},  // late, but before the next due time
      {minutely, 1060, 1120, 1180, 1, false},
      {minutely, 1060, 1060 + 600 + 5, 1060 + 660, 10, false},  // a jump of ten periods
      {Repeating{.period_seconds = 1, .origin_second = 0}, 1, 86'400 * 365, 86'400 * 365 + 1,
       86'400 * 365 - 1, false},
      {cron, 100, 100, 110, 0, false},
      {cron, 100, 135, 140, 3, false},  // 110, 120, 130
      {every_second, 100, 100 + 86'400, 100 + 86'401, MAX_COUNTED_CRON_MISSES, true},
      {OneShot{.due_second = 100}, 100, 5000, std::nullopt, 0, false},
      {GridTimes{.period_seconds = 10, .phase_second = 3}, 1003, 1003, 1013, 0, false},
      {GridTimes{.period_seconds = 10, .phase_second = 3}, 1003, 1045, 1053, 4, false},
  };
  for (const AfterCase& c : cases) {
    const AfterFiring after = after_firing(c.schedule, c.due, c.now);
    EXPECT_EQ(after.next_due, c.next) << "due " << c.due << " now " << c.now;
    EXPECT_EQ(after.missed, c.missed) << "due " << c.due << " now " << c.now;
    EXPECT_EQ(after.missed_at_least, c.at_least) << "due " << c.due << " now " << c.now;
  }
}

TEST(Job, FactoriesRefuseWhatCanNeverRun) {
  EXPECT_EQ(Job::repeating(0, kIdle).error().message(), "period must be greater than 0");
  EXPECT_EQ(Job::repeating(1, nullptr).error().message(), "job callback is empty");
  EXPECT_EQ(Job::one_shot(kStart, nullptr).error().message(), "job callback is empty");
  EXPECT_EQ(Job::on_grid(0, 3, kIdle).error().message(), "period must be greater than 0");
  EXPECT_EQ(Job::on_grid(10, 3, nullptr).error().message(), "job callback is empty");
  // The cron parser's error comes back as it is.
  EXPECT_EQ(Job::cron(fail("expected 6 or 7 fields"), kIdle).error().message(),
            "expected 6 or 7 fields");
  EXPECT_EQ(Job::cron(NextAfter(), kIdle).error().message(), "cron schedule is empty");

  // A one-shot second too far to reach is taken, and never comes.
  const Schedule never = Job::one_shot(LAST_DUE_SECOND + 1, kIdle)->schedule();
  EXPECT_EQ(first_due(never, kStart), std::nullopt);
}

TEST(Agenda, TakesEveryDueJobOnceEarliestFirstAndOnlyThose) {
  Agenda agenda;
  const JobId a = JobId::random(), b = JobId::random(), c = JobId::random();
  EXPECT_EQ(agenda.add(a, *Job::repeating(30, kIdle), 1000), 1030);
  EXPECT_EQ(agenda.add(b, *Job::one_shot(1010, kIdle), 1000), 1010);
  EXPECT_EQ(agenda.add(c, *Job::repeating(10, kIdle), 1000), 1010);
  EXPECT_EQ(agenda.earliest_due(), 1010);
  EXPECT_TRUE(agenda.take_due(1009).empty());

  std::vector<DueJob> due = agenda.take_due(1030);
  ASSERT_EQ(due.size(), 3u);
  // Ties keep the order the jobs were queued in.
  EXPECT_EQ(due[0].id, b);
  EXPECT_EQ(due[1].id, c);
  EXPECT_EQ(due[2].id, a);
  EXPECT_EQ(due[1].after.missed, 2u);  // 1020 and 1030 went with the firing for 1010
  EXPECT_EQ(ok(agenda.next_due(a)), 1060);
  EXPECT_EQ(ok(agenda.next_due(c)), 1040);

  // The one-shot job is still known, with no due time, until it is removed.
  EXPECT_EQ(ok(agenda.next_due(b)), std::nullopt);
  EXPECT_TRUE(agenda.remove(b).has_value());
  EXPECT_EQ(agenda.next_due(b).error().message(), "job not found");
  EXPECT_FALSE(agenda.remove(b).has_value());
  EXPECT_EQ(agenda.earliest_due(), 1040);
}

// Taken in slices, a busy second gives the same jobs in the same order as taken at once, and a
// cron job that counts its missed due times spends the slice's budget on them.
TEST(Agenda, TakesABusySecondInSlicesOfBoundedWork) {
  Agenda sliced, whole;
  for (int i = 0; i < 10; ++i) {
    const JobId id = JobId::random();
    sliced.add(id, *Job::repeating(10 + i % 3, kIdle), 1000);
    whole.add(id, *Job::repeating(10 + i % 3, kIdle), 1000);
  }
  std::vector<JobId> taken;
  std::vector<std::size_t> sizes;
  while (sliced.has_due(1012)) {
    const std::vector<DueJob> slice = sliced.take_due(1012, 4);
    sizes.push_back(slice.size());
    for (const DueJob& due : slice) {
      taken.push_back(due.id);
    }
  }
  EXPECT_THAT(sizes, ElementsAre(4u, 4u, 2u));
  std::vector<JobId> at_once;
  for (const DueJob& due : whole.take_due(1012)) {
    at_once.push_back(due.id);
  }
  EXPECT_EQ(taken, at_once);
  EXPECT_FALSE(sliced.has_due(1012));
  EXPECT_TRUE(sliced.has_due(1020));

  // Three missed due times and the next one: a budget of 2 still takes the job, and only it.
  Agenda cron;
  const JobId counting = JobId::random(), other = JobId::random();
  cron.add(counting, *Job::cron(every(10), kIdle), 1000);
  cron.add(other, *Job::repeating(10, kIdle), 1000);
  const std::vector<DueJob> first = cron.take_due(1045, 2);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].id, counting);
  EXPECT_EQ(first[0].after.missed, 3u);
  EXPECT_EQ(cron.take_due(1045, 2).size(), 1u);
}

TEST(Agenda, AClockThatGoesBackFiresNothingAgain) {
  Agenda agenda;
  const JobId id = JobId::random();
  agenda.add(id, *Job::repeating(60, kIdle), 1000);
  ASSERT_EQ(agenda.take_due(1060).size(), 1u);
  // Back to before the firing, then forward over the same seconds again.
  for (std::int64_t now = 1000; now < 1120; ++now) {
    ASSERT_TRUE(agenda.take_due(now).empty()) << now;
  }
  EXPECT_EQ(ok(agenda.next_due(id)), 1120);
  EXPECT_EQ(agenda.take_due(1120).size(), 1u);
}

// Moved back with a clock set back an hour, repeating jobs keep their phase on the new clock,
// calendar jobs keep their seconds, and both kinds still come out earliest first.
TEST(Agenda, MovingRepeatingJobsBackLeavesCalendarJobsWhereTheyAre) {
  Agenda agenda;
  const JobId minutely = JobId::random(), cron = JobId::random(), once = JobId::random();
  const JobId grid = JobId::random();
  agenda.add(minutely, *Job::repeating(60, kIdle), 1000);
  agenda.add(cron, *Job::cron(every(100), kIdle), 1000);
  agenda.add(once, *Job::one_shot(1030, kIdle), 1000);
  EXPECT_EQ(agenda.add(grid, *Job::on_grid(200, 7, kIdle), 1000), 1007);
  ASSERT_EQ(agenda.take_due(1060).size(), 3u);

  agenda.move_repeating_back(3600);
  EXPECT_EQ(ok(agenda.next_due(minutely)), 1120 - 3600);
  EXPECT_EQ(ok(agenda.next_due(cron)), 1100);
  EXPECT_EQ(ok(agenda.next_due(grid)), 1207);
  EXPECT_EQ(agenda.earliest_due(), 1120 - 3600);
  // Added after the move, on the clock as set now; with a period the step is no multiple of,
  // so an origin left on the clock as it was set before shows.
  const JobId added = JobId::random();
  EXPECT_EQ(agenda.add(added, *Job::repeating(7, kIdle), 1000 - 3595), 1000 - 3588);

  const std::vector<DueJob> due = agenda.take_due(1120 - 3600);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].id, added);
  EXPECT_EQ(due[0].due_second, 1000 - 3588);
  EXPECT_EQ(due[0].after.next_due, 1120 - 3600 + 4);
  EXPECT_EQ(due[1].id, minutely);
  EXPECT_EQ(due[1].after.next_due, 1180 - 3600);
  // The cron job waits for its second on the clock as set now.
  for (const DueJob& taken : agenda.take_due(1099)) {
    EXPECT_NE(taken.id, cron);
  }
  const std::vector<DueJob> at_its_second = agenda.take_due(1100);
  ASSERT_EQ(at_its_second.size(), 1u);
  EXPECT_EQ(at_its_second[0].id, cron);
}

TEST(Agenda, RemovedJobsLeaveABoundedHeap) {
  Agenda agenda;
  std::vector<JobId> ids;
  for (int i = 0; i < 10'000; ++i) {
    ids.push_back(JobId::random());
    agenda.add(ids.back(), *Job::repeating(60 + i, kIdle), 1000);
  }
  for (std::size_t i = 10; i < ids.size(); ++i) {
    agenda.remove(ids[i]);
  }
  EXPECT_LT(agenda.queued_entries(), 200u);
  // Churn on one job: adding and removing forever does not grow the heap.
  for (int i = 0; i < 100'000; ++i) {
    const JobId id = JobId::random();
    agenda.add(id, *Job::repeating(5, kIdle), 1000);
    agenda.remove(id);
  }
  EXPECT_LT(agenda.queued_entries(), 200u);
  EXPECT_EQ(agenda.size(), 10u);
  EXPECT_EQ(agenda.earliest_due(), 1060);
}

// --- The scheduler on a manual clock --------------------------------------------------------

// What each firing saw when it started: the time and the job's next due time as the
// scheduler reported it from inside the firing.
struct Fired {
  JobId id;
  Instant at;
  Result<std::optional<Instant>> next;
};

class Recorder {
 public:
  void add(Fired fired) {
    std::lock_guard lock(mutex_);
    fired_.push_back(std::move(fired));
  }
  std::vector<Fired> all() const {
    std::lock_guard lock(mutex_);
    return fired_;
  }
  std::size_t count(const JobId& id) const {
    std::lock_guard lock(mutex_);
    return std::count_if(fired_.begin(), fired_.end(), [&](const Fired& f) { return f.id == id; });
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return fired_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Fired> fired_;
};

asio::awaitable<void> record(std::shared_ptr<Recorder> recorder, std::shared_ptr<Clock> clock,
                             JobId id, SchedulerHandle handle) {
  recorder->add(Fired{.id = id, .at = clock->now(), .next = handle.next_due(id)});
  co_return;
}

JobCallback recording(std::shared_ptr<Recorder> recorder, std::shared_ptr<Clock> clock) {
  return [recorder, clock](JobId id, SchedulerHandle handle) {
    return record(recorder, clock, id, std::move(handle));
  };
}

// Waits for something the scheduler's threads do; the limit only keeps a broken build from
// hanging and is far beyond what a busy machine needs.
template <typename Condition>
bool eventually(Condition condition) {
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) {
      return false;
    }
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// A worker pool like the service's, a started scheduler on it and a clock to move by hand.
class SchedulerTest : public testing::Test {
 protected:
  explicit SchedulerTest(std::shared_ptr<Clock> clock = std::make_shared<ManualClock>(at(kStart)),
                         int workers = 4)
      : clock_(std::move(clock)), workers_(workers) {}

  void SetUp() override {
    for (int i = 0; i < workers_; ++i) {
      threads_.emplace_back([this] { pool_.run(); });
    }
    scheduler_ = std::move(*JobScheduler::create(pool_.get_executor(), clock_));
    ASSERT_TRUE(scheduler_->start());
  }
  void TearDown() override {
    shut_down();
    guard_.reset();
    for (auto& thread : threads_) {
      thread.join();
    }
  }

  void shut_down() { asio::co_spawn(pool_, scheduler_->shutdown(), asio::use_future).get(); }

  ManualClock& manual() { return static_cast<ManualClock&>(*clock_); }

  // The loop has taken everything due by now and sleeps until its next due time; moving
  // the clock removes that sleep at once, so this cannot see the sleep from before the move.
  void settle(std::size_t other_sleepers = 0) {
    ASSERT_TRUE(eventually([&] { return manual().sleepers() == 1 + other_sleepers; }));
  }

  JobId add(Result<Job> job) {
    Result<JobId> id = scheduler_->add_job(std::move(*job));
    EXPECT_TRUE(id);
    return *id;
  }

  std::optional<Instant> next_due(const JobId& id) { return *scheduler_->next_due(id); }

  std::shared_ptr<Clock> clock_;
  int workers_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  asio::io_context pool_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{pool_.get_executor()};
  std::vector<std::thread> threads_;
  std::unique_ptr<JobScheduler> scheduler_;
  log::Capture capture_;
};

TEST_F(SchedulerTest, RepeatingJobIsDueOnePeriodAfterAddingThenEveryPeriodForHours) {
  const JobId id = add(Job::repeating(600, recording(recorder_, clock_)));
  EXPECT_EQ(next_due(id), at(kStart + 600));
  settle();
  manual().advance(599s);
  settle();
  EXPECT_EQ(recorder_->size(), 0u);

  manual().advance(1s);
  for (std::size_t firing = 1; firing <= 36; ++firing) {  // six hours
    ASSERT_TRUE(eventually([&] { return recorder_->size() == firing; }));
    settle();
    manual().advance(600s);
  }
  ASSERT_TRUE(eventually([&] { return recorder_->size() == 37; }));
  const std::vector<Fired> fired = recorder_->all();
  for (std::size_t i = 0; i < fired.size(); ++i) {
    const std::int64_t due = kStart + 600 * std::int64_t(i + 1);
    EXPECT_EQ(fired[i].at, at(due));
    // From inside the firing the next due time is already the following one.
    EXPECT_EQ(ok(fired[i].next), at(due + 600));
  }
  EXPECT_TRUE(capture_.messages(log::Level::Warn).empty());
}

TEST_F(SchedulerTest, PeriodsCountFromTheWholeSecondOfAdding) {
  manual().advance(700ms);
  const JobId id = add(Job::repeating(2, kIdle));
  EXPECT_EQ(next_due(id), at(kStart + 2));
}

TEST_F(SchedulerTest, OneShotJobFiresOnceAtItsSecondAndThenHasNoDueTime) {
  const JobId later = add(Job::one_shot(kStart + 90, recording(recorder_, clock_)));
  EXPECT_EQ(next_due(later), at(kStart + 90));
  settle();
  manual().advance(90s);
  ASSERT_TRUE(eventually([&] { return recorder_->size() == 1; }));
  EXPECT_EQ(recorder_->all()[0].at, at(kStart + 90));
  EXPECT_EQ(ok(recorder_->all()[0].next), std::nullopt);
  EXPECT_EQ(next_due(later), std::nullopt);

  // A second that has passed already is due at once.
  const JobId now = add(Job::one_shot(kStart, recording(recorder_, clock_)));
  ASSERT_TRUE(eventually([&] { return recorder_->count(now) == 1; }));

  manual().advance(24h);
  EXPECT_EQ(recorder_->count(later), 1u);
  // A finished one-shot job is still known, so removing it succeeds, once.
  EXPECT_TRUE(scheduler_->remove_job(later));
  EXPECT_EQ(scheduler_->remove_job(later).error().message(), "job not found");
}

TEST_F(SchedulerTest, CronJobFollowsItsRuleUntilTheRuleEnds) {
  // Every 90 seconds, then nothing after the third time.
  constexpr std::int64_t first = (kStart / 90 + 1) * 90;
  NextAfter rule = [](std::int64_t after) -> std::optional<std::int64_t> {
    const std::optional<std::int64_t> next = every(90)(after);
    if (*next > first + 180) {
      return std::nullopt;
    }
    return next;
  };
  const JobId id = add(Job::cron(std::move(rule), recording(recorder_, clock_)));
  EXPECT_EQ(next_due(id), at(first));
  settle();
  manual().advance(std::chrono::seconds(first - kStart));
  for (std::size_t firing = 1; firing < 3; ++firing) {
    ASSERT_TRUE(eventually([&] { return recorder_->size() == firing; }));
    settle();
    manual().advance(90s);
  }
  ASSERT_TRUE(eventually([&] { return recorder_->size() == 3; }));
  const std::vector<Fired> fired = recorder_->all();
  EXPECT_EQ(ok(fired[0].next), at(first + 90));
  EXPECT_EQ(ok(fired[1].next), at(first + 180));
  EXPECT_EQ(ok(fired[2].next), std::nullopt);
  EXPECT_EQ(next_due(id), std::nullopt);
}

TEST_F(SchedulerTest, RemovedJobNeverFires) {
  const JobId removed = add(Job::repeating(60, recording(recorder_, clock_)));
  const JobId kept = add(Job::repeating(120, recording(recorder_, clock_)));
  settle();
  EXPECT_TRUE(scheduler_->remove_job(removed));
  EXPECT_EQ(scheduler_->next_due(removed).error().message(), "job not found");
  manual().advance(60s);
  settle();  // woke for the removed job's due time and went back to sleep
  manual().advance(60s);
  ASSERT_TRUE(eventually([&] { return recorder_->count(kept) == 1; }));
  EXPECT_EQ(recorder_->count(removed), 0u);
  EXPECT_EQ(scheduler_->remove_job(JobId::random()).error().message(), "job not found");
  EXPECT_EQ(scheduler_->job_count(), 1u);
}

// A second's jobs are taken shortly before it, so that at the second only their start is
// left; they still fire at the second, never before, and a job removed in between does not.
TEST_F(SchedulerTest, JobsTakenAheadOfTheirSecondFireAtItUnlessRemovedMeanwhile) {
  const JobId kept = add(Job::repeating(60, recording(recorder_, clock_)));
  const JobId removed = add(Job::repeating(60, recording(recorder_, clock_)));
  settle();
  manual().advance(59s + 990ms);
  // Taken now: the loop's wait is the short one until the second, on the steady clock.
  ASSERT_TRUE(eventually([&] {
    const auto waits = manual().steady_waits();
    return waits.size() == 1 && waits.front() == 10ms;
  }));
  EXPECT_EQ(next_due(kept), at(kStart + 120));
  EXPECT_TRUE(scheduler_->remove_job(removed));
  manual().advance(9ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(recorder_->size(), 0u);
  manual().advance(1ms);
  ASSERT_TRUE(eventually([&] { return recorder_->count(kept) == 1; }));
  EXPECT_EQ(recorder_->all().front().at, at(kStart + 60));
  settle();
  EXPECT_EQ(recorder_->count(removed), 0u);
}

// Thousands due at one second start as batches on the workers, each job once.
TEST_F(SchedulerTest, ManyJobsDueAtOneSecondEachFireOnce) {
  constexpr std::size_t kJobs = 1000;
  std::vector<JobId> ids;
  for (std::size_t i = 0; i < kJobs; ++i) {
    ids.push_back(add(Job::repeating(5, recording(recorder_, clock_))));
  }
  settle();
  manual().advance(5s);
  ASSERT_TRUE(eventually([&] { return recorder_->size() == kJobs; }));
  for (const JobId& id : ids) {
    EXPECT_EQ(recorder_->count(id), 1u);
  }
}

// On one worker the batches of a second start in the order they were taken.
class OneWorkerSchedulerTest : public SchedulerTest {
 protected:
  OneWorkerSchedulerTest() : SchedulerTest(std::make_shared<ManualClock>(at(kStart)), 1) {}
};

// A removal made while a second's batches start, after the first of them began, still keeps
// the job from firing when its batch comes later: each batch looks again when it starts.
TEST_F(OneWorkerSchedulerTest, AJobRemovedWhileEarlierBatchesStartDoesNotFire) {
  constexpr std::size_t kJobs = 2 * FIRINGS_PER_BATCH;
  auto victim = std::make_shared<JobId>();
  auto removed = std::make_shared<std::atomic<bool>>(false);
  JobScheduler* scheduler = scheduler_.get();
  const JobCallback record_it = recording(recorder_, clock_);
  std::vector<JobId> ids;
  ids.push_back(add(Job::repeating(5, [=](JobId id, const SchedulerHandle& handle) {
    removed->store(scheduler->remove_job(*victim).has_value());
    return record_it(id, handle);
  })));
  while (ids.size() < kJobs) {
    ids.push_back(add(Job::repeating(5, record_it)));
  }
  // The first of the second batch: had it started, its firing would come before the others
  // of its strand.
  *victim = ids[FIRINGS_PER_BATCH];
  settle();
  manual().advance(5s);
  ASSERT_TRUE(eventually([&] { return recorder_->size() >= kJobs - 1; }));
  settle();
  EXPECT_TRUE(*removed);
  EXPECT_EQ(recorder_->count(*victim), 0u);
  EXPECT_EQ(recorder_->size(), kJobs - 1);
}

// Given lanes, every job's firings run on the lane it names, taken modulo their number, and
// none on the workers; more than a batch's worth per lane in one second included.
TEST(LanedSchedulerTest, EachJobFiresOnItsLane) {
  constexpr std::size_t kLanes = 2;
  constexpr std::size_t kJobs = 3 * FIRINGS_PER_BATCH * kLanes;
  auto clock = std::make_shared<ManualClock>(at(kStart));
  asio::io_context pool;
  std::vector<std::unique_ptr<asio::io_context>> lanes;
  std::vector<asio::any_io_executor> executors;
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    lanes.push_back(std::make_unique<asio::io_context>());
    executors.push_back(lanes.back()->get_executor());
  }
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  guards.push_back(asio::make_work_guard(pool));
  threads.emplace_back([&] { pool.run(); });
  for (auto& lane : lanes) {
    guards.push_back(asio::make_work_guard(*lane));
    threads.emplace_back([&lane] { lane->run(); });
  }
  auto scheduler = std::move(*JobScheduler::create(pool.get_executor(), clock, executors));
  ASSERT_TRUE(scheduler->start());

  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, std::thread::id>> fired;
  for (std::uint32_t job = 0; job < kJobs; ++job) {
    Job made = *Job::one_shot(kStart + 1, [&, job](JobId, const SchedulerHandle&) {
      std::lock_guard lock(mutex);
      fired.emplace_back(job, std::this_thread::get_id());
      return asio::awaitable<void>();
    });
    made.set_lane(job);
    ASSERT_TRUE(scheduler->add_job(std::move(made)));
  }
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  clock->advance(1s);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return fired.size() == kJobs;
  }));

  for (const auto& [job, thread] : fired) {
    EXPECT_EQ(thread, threads[1 + job % kLanes].get_id()) << "job " << job;
  }
  asio::co_spawn(pool, scheduler->shutdown(), asio::use_future).get();
  guards.clear();
  for (auto& thread : threads) {
    thread.join();
  }
}

TEST_F(SchedulerTest, AddingAJobDueSoonerWakesTheSleep) {
  add(Job::repeating(3600, recording(recorder_, clock_)));
  settle();
  const JobId sooner = add(Job::repeating(60, recording(recorder_, clock_)));
  settle();
  // A loop still asleep until the hourly job would not notice this move at all.
  manual().advance(60s);
  ASSERT_TRUE(eventually([&] { return recorder_->count(sooner) == 1; }));
  EXPECT_EQ(recorder_->size(), 1u);
}

// A jump forward, a suspension and a loop that woke late each make one WARN line for all the
// jobs that missed due times, and a DEBUG line for each of them, named by its label when it
// has one. A one-shot job that fires late missed nothing and goes unmentioned.
TEST_F(SchedulerTest, AForwardJumpFiresEachJobOnceAndWarnsOnceForAll) {
  Job labelled = *Job::repeating(60, recording(recorder_, clock_));
  labelled.set_label({"rule", 42});
  const JobId minutely = add(std::move(labelled));
  const std::int64_t cron_first = (kStart / 90 + 1) * 90;
  const JobId cron = add(Job::cron(every(90), recording(recorder_, clock_)));
  Job once = *Job::one_shot(kStart + 100, recording(recorder_, clock_));
  once.set_label({"rule", 7});
  add(std::move(once));
  settle();

  const std::int64_t jumped_to = kStart + 60 * 10 + 30;
  manual().set_system_time(at(jumped_to));
  ASSERT_TRUE(eventually([&] { return recorder_->size() == 3; }));
  settle();
  EXPECT_EQ(next_due(minutely), at(kStart + 660));
  const std::int64_t cron_next = (jumped_to / 90 + 1) * 90;
  EXPECT_EQ(next_due(cron), at(cron_next));
  const std::uint64_t cron_missed = (cron_next - 90 - cron_first) / 90;
  EXPECT_THAT(capture_.messages(log::Level::Warn),
              ElementsAre("Clock stepped forward by 10m 30s: 2 jobs missed firings and fire once "
                          "now"));
  EXPECT_THAT(capture_.messages(log::Level::Debug),
              testing::UnorderedElementsAre(
                  fmt::format("Rule 42 missed 9 firings; it fires once now and next at {}",
                              format_rfc3339(at(kStart + 660))),
                  fmt::format("Job {} missed {} firings; it fires once now and next at {}", cron,
                              cron_missed, format_rfc3339(at(cron_next)))));

  // A suspended process looks the same: time moved on without the loop, which woke at +780
  // for its wait until +660.
  capture_.clear();
  manual().advance(30s + 120s);
  ASSERT_TRUE(eventually([&] { return recorder_->count(minutely) == 2; }));
  settle();
  EXPECT_THAT(capture_.messages(log::Level::Warn),
              ElementsAre("Clock stepped forward by 2m 0s: 2 jobs missed firings and fire once "
                          "now"));
  EXPECT_THAT(capture_.messages(log::Level::Debug),
              testing::UnorderedElementsAre(
                  fmt::format("Rule 42 missed 2 firings; it fires once now and next at {}",
                              format_rfc3339(at(kStart + 840))),
                  fmt::format("Job {} missed 1 firing; it fires once now and next at {}", cron,
                              format_rfc3339(at(cron_next + 180)))));

  // One job alone.
  ASSERT_TRUE(scheduler_->remove_job(cron));
  capture_.clear();
  manual().advance(120s);
  ASSERT_TRUE(eventually([&] { return recorder_->count(minutely) == 3; }));
  settle();
  EXPECT_THAT(
      capture_.messages(log::Level::Warn),
      ElementsAre("Clock stepped forward by 1m 0s: 1 job missed firings and fires once now"));
}

// Many jobs missing firings at once still make one WARN line, though the loop takes them in
// several slices; each fires once.
TEST_F(SchedulerTest, AJumpOverManyJobsWarnsOnceForAllOfThem) {
  constexpr std::size_t kJobs = 2000;  // several slices' worth
  for (std::size_t i = 0; i < kJobs; ++i) {
    Job job = *Job::repeating(5, recording(recorder_, clock_));
    job.set_label({"rule", static_cast<std::int64_t>(i)});
    add(std::move(job));
  }
  settle();
  manual().set_system_time(at(kStart + 3605));
  ASSERT_TRUE(eventually([&] { return recorder_->size() == kJobs; }));
  settle();
  EXPECT_THAT(capture_.messages(log::Level::Warn),
              ElementsAre("Clock stepped forward by 1h 0m 5s: 2000 jobs missed firings and fire "
                          "once now"));
  const std::vector<std::string> lines = capture_.messages(log::Level::Debug);
  EXPECT_EQ(lines.size(), kJobs);
  EXPECT_THAT(lines, testing::Contains(fmt::format(
                         "Rule 1999 missed 720 firings; it fires once now and next at {}",
                         format_rfc3339(at(kStart + 3610)))));
}

// After a step back an interval job fires a period of elapsed time after its last firing, on
// the clock as set now; cron and one-shot jobs never fire twice for a due time. One scheduler
// holds every kind; each row says when its job is next due, counted from the step.
TEST_F(SchedulerTest, AStepBackMovesIntervalJobsWithItAndFiresNothingTwice) {
  struct Row {
    const char* kind;
    Result<Job> job;
    // Seconds after the step; none when the job is not due again.
    std::optional<std::int64_t> next_after_step;
    std::size_t firings_in_the_minute_after;
    JobId id = JobId::random();
  };
  constexpr std::int64_t kStepBack = 3600;
  const std::int64_t cron_first = (kStart / 90 + 1) * 90;  // kStart + 50
  // The soonest first: a job added due sooner wakes the loop from a sleep that the manual
  // clock may still count for a moment, and settle() must not take it for the new one.
  Row rows[] = {
      {"every 5 s", Job::repeating(5, recording(recorder_, clock_)), 5, 12},
      {"every 60 s", Job::repeating(60, recording(recorder_, clock_)), 60, 1},
      // Fired at +50, next due at +140 on the clock: an hour and 80 seconds after the step.
      {"cron", Job::cron(every(90), recording(recorder_, clock_)), kStepBack + 80, 0},
      {"one-shot", Job::one_shot(kStart + 55, recording(recorder_, clock_)), std::nullopt, 0},
  };
  for (Row& row : rows) {
    row.id = add(std::move(row.job));
  }
  ASSERT_EQ(cron_first, kStart + 50);
  settle();
  for (int second = 5; second <= 60; second += 5) {
    manual().advance(5s);
    settle();
  }
  ASSERT_TRUE(eventually([&] { return recorder_->size() == 12 + 1 + 1 + 1; }));
  settle();

  const std::int64_t stepped_to = kStart + 60 - kStepBack;
  manual().set_system_time(at(stepped_to));
  // Added on the clock as set now, whether the loop has seen the step yet or not: it does not
  // move back a second time.
  const JobId added_at_the_step = add(Job::repeating(30, recording(recorder_, clock_)));
  settle();
  EXPECT_EQ(next_due(added_at_the_step), at(stepped_to + 30));
  EXPECT_THAT(capture_.messages(log::Level::Info),
              testing::Contains("Clock stepped back by 1h 0m 0s: repeating jobs moved back with "
                                "it, cron and one-shot jobs keep their due times"));
  for (const Row& row : rows) {
    const std::optional<Instant> expected =
        row.next_after_step ? std::optional(at(stepped_to + *row.next_after_step)) : std::nullopt;
    EXPECT_EQ(next_due(row.id), expected) << row.kind;
  }

  const std::size_t before = recorder_->size();
  for (int second = 5; second <= 60; second += 5) {
    manual().advance(5s);
    settle();
  }
  ASSERT_TRUE(eventually([&] { return recorder_->size() == before + 13 + 2; }));
  settle();
  for (const Row& row : rows) {
    std::size_t after_step = 0;
    for (const Fired& fired : recorder_->all()) {
      after_step += fired.id == row.id && fired.at.unix_seconds() < kStart ? 1 : 0;
    }
    EXPECT_EQ(after_step, row.firings_in_the_minute_after) << row.kind;
  }
  EXPECT_EQ(recorder_->all().back().at, at(stepped_to + 60));
  EXPECT_TRUE(capture_.messages(log::Level::Warn).empty());
}

// However the clock was set back before, an interval job added afterwards is first due one
// whole period after the second it was added in, on the clock as set now, and fires then and
// not sooner. The rows run in order on one scheduler, so the steps back add up; until a job
// is kept, the loop waits on nothing but work, and the adding is the first to see a step.
TEST_F(SchedulerTest, AnIntervalJobAddedAfterStepsBackGetsAWholeFirstPeriod) {
  struct Row {
    const char* what;
    std::function<void()> before_adding;
  };
  const auto step_to = [this](std::int64_t seconds, std::uint32_t nanos = 0) {
    manual().set_system_time(*Instant::from_unix(seconds, nanos));
  };
  const auto step_back = [this, step_to](std::chrono::seconds back) {
    step_to(clock_->now().unix_seconds() - back.count(), clock_->now().subsec_nanos());
  };
  const Row rows[] = {
      {"a step back the adding sees first", [&] { step_back(1h); }},
      {"a step back the loop has seen",
       [&] {
         step_back(1h);
         settle();
       }},
      {"two steps back",
       [&] {
         step_back(10min);
         settle();
         step_back(90s);
         settle();
       }},
      {"a step back, then time passing",
       [&] {
         step_back(2h);
         settle();
         manual().advance(25min);
         settle();
       }},
      {"0.4 s back over the start of a second",
       [&] {
         step_to(clock_->now().unix_seconds() + 1, 100'000'000);
         settle();
         step_to(clock_->now().unix_seconds() - 1, 700'000'000);
         settle();
       }},
      {"1.6 s back",
       [&] {
         step_to(clock_->now().unix_seconds(), 100'000'000);
         settle();
         step_to(clock_->now().unix_seconds() - 2, 500'000'000);
         settle();
       }},
  };
  // No step above is a whole number of periods, which would hide an origin left behind.
  constexpr std::uint64_t kPeriod = 7 * 60;
  std::optional<JobId> keeper;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.before_adding();
    const std::int64_t added = clock_->now().unix_seconds();
    const JobId id = add(Job::repeating(kPeriod, recording(recorder_, clock_)));
    EXPECT_EQ(next_due(id), at(added + kPeriod));
    if (!keeper) {  // keeps the loop waiting on the clock, so that it sees the later steps
      keeper = add(Job::one_shot(kStart + 365 * 86'400, kIdle));
    }
    settle();
    const Instant now = clock_->now();
    manual().advance(std::chrono::seconds(added + std::int64_t(kPeriod) - now.unix_seconds()) -
                     std::chrono::nanoseconds(now.subsec_nanos()) - 1ns);
    settle();
    EXPECT_EQ(recorder_->count(id), 0u) << "fired before a whole period";
    manual().advance(1ns);
    ASSERT_TRUE(eventually([&] { return recorder_->count(id) == 1; }));
    EXPECT_EQ(recorder_->all().back().at, at(added + kPeriod));
    ASSERT_TRUE(scheduler_->remove_job(id));
    settle();
  }
}

TEST_F(SchedulerTest, DueTimesPastTheLastInstantNeverCome) {
  const JobId last = add(Job::repeating(LAST_DUE_SECOND - kStart, kIdle));
  EXPECT_EQ(next_due(last), at(LAST_DUE_SECOND));
  const JobId never = add(Job::repeating(kU64Max, kIdle));
  EXPECT_EQ(next_due(never), std::nullopt);
  const JobId never_once = add(Job::one_shot(LAST_DUE_SECOND + 1, kIdle));
  EXPECT_EQ(next_due(never_once), std::nullopt);
  settle();
}

// A firing that waits (as an event request would) until it is stopped.
asio::awaitable<void> wait_long(std::shared_ptr<Clock> clock, std::shared_ptr<std::atomic<int>> in,
                                std::shared_ptr<std::atomic<int>> stopped) {
  ++*in;
  if (co_await clock->sleep_for(1h) == Wake::cancelled) {
    ++*stopped;
  }
}

TEST_F(SchedulerTest, ShutdownStopsFiringsInFlightWaitsForThemAndCanBeRepeated) {
  auto in = std::make_shared<std::atomic<int>>(0);
  auto stopped = std::make_shared<std::atomic<int>>(0);
  std::optional<SchedulerHandle> kept_handle;
  std::mutex handle_mutex;
  const JobId id = add(Job::repeating(60, [&, in, stopped](JobId, SchedulerHandle handle) {
    std::lock_guard lock(handle_mutex);
    kept_handle = handle;
    return wait_long(clock_, in, stopped);
  }));
  settle();
  // Two firings of the one job overlap: the second starts while the first still waits.
  manual().advance(60s);
  settle(1);
  manual().advance(60s);
  settle(2);
  ASSERT_EQ(*in, 2);

  shut_down();
  EXPECT_EQ(*stopped, 2);
  EXPECT_EQ(manual().sleepers(), 0u);
  shut_down();

  EXPECT_EQ(scheduler_->add_job(*Job::repeating(1, kIdle)).error().message(),
            "scheduler is shut down");
  EXPECT_EQ(scheduler_->remove_job(id).error().message(), "scheduler is shut down");
  EXPECT_EQ(scheduler_->next_due(id).error().message(), "scheduler is shut down");
  EXPECT_EQ(kept_handle->next_due(id).error().message(), "scheduler is shut down");
  EXPECT_EQ(scheduler_->start().error().message(), "scheduler is shut down");
  EXPECT_TRUE(capture_.messages(log::Level::Error).empty());
}

asio::awaitable<void> throw_inside() {
  throw std::runtime_error("broke inside");
  co_return;
}

TEST_F(SchedulerTest, AFailingCallbackIsLoggedAndTheJobGoesOn) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  const JobId id = add(Job::repeating(60, [calls](JobId, SchedulerHandle) {
    if (++*calls == 1) {
      throw std::runtime_error("broke calling");
    }
    return throw_inside();
  }));
  settle();
  manual().advance(60s);
  settle();
  manual().advance(60s);
  ASSERT_TRUE(eventually([&] { return capture_.messages(log::Level::Error).size() == 2; }));
  // The calls run on the workers, so the two lines may come in either order.
  EXPECT_THAT(
      capture_.messages(log::Level::Error),
      UnorderedElementsAre(fmt::format("Job {} could not start its firing: broke calling", id),
                           fmt::format("Task firing of job {} failed: broke inside", id)));
  EXPECT_EQ(next_due(id), at(kStart + 180));
}

TEST(JobScheduler, StartsOnceAndNeedsAClock) {
  asio::io_context pool;
  EXPECT_EQ(JobScheduler::create(pool.get_executor(), nullptr).error().message(),
            "scheduler has no clock");
  auto scheduler = std::move(*JobScheduler::create(pool.get_executor()));
  EXPECT_TRUE(scheduler->start());
  EXPECT_EQ(scheduler->start().error().message(), "scheduler is already started");
}

// --- The scheduler on the real clock --------------------------------------------------------

// Short and loose: a firing must not come before its due second, and must come at all.
class RealClockSchedulerTest : public SchedulerTest {
 protected:
  RealClockSchedulerTest() : SchedulerTest(system_clock()) {}
};

TEST_F(RealClockSchedulerTest, JobsFireAtTheirDueSecondsNotBefore) {
  // An hourly job first, so the loop already sleeps when the sooner ones arrive.
  add(Job::repeating(3600, recording(recorder_, clock_)));
  const JobId every_second = add(Job::repeating(1, recording(recorder_, clock_)));
  const std::optional<Instant> first_due = next_due(every_second);
  const JobId once =
      add(Job::one_shot(clock_->now().unix_seconds() + 1, recording(recorder_, clock_)));
  const std::optional<Instant> once_due = next_due(once);
  ASSERT_TRUE(first_due && once_due);

  ASSERT_TRUE(eventually([&] { return recorder_->count(every_second) >= 2; }));
  ASSERT_TRUE(eventually([&] { return recorder_->count(once) == 1; }));
  // Firings run on strands of their own, so their records need not come in order.
  std::optional<Instant> earliest;
  for (const Fired& fired : recorder_->all()) {
    if (fired.id == every_second) {
      earliest = std::min(earliest.value_or(fired.at), fired.at);
      ASSERT_TRUE(fired.next && *fired.next);
      EXPECT_GT(**fired.next, *first_due);
      EXPECT_EQ((*fired.next)->subsec_nanos(), 0u);
    } else if (fired.id == once) {
      EXPECT_GE(fired.at, *once_due);
      EXPECT_EQ(ok(fired.next), std::nullopt);
    }
  }
  EXPECT_GE(earliest, first_due);
}

}  // namespace
}  // namespace ondrel
