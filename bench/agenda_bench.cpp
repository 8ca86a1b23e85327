// What the scheduler does under its lock, timed call by call on one thread, so that other work
// on the machine shows only as the odd outlier: taking a second's due jobs in slices (and, for
// comparison, whole), and removing and adding one job among many.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/scheduler/agenda.hpp"
#include "spans.hpp"

namespace {

using Steady = std::chrono::steady_clock;

constexpr std::int64_t kStart = 1'750'000'000;
constexpr std::int64_t kPeriod = 60;

asio::awaitable<void> do_nothing() {
  co_return;
}

const ondrel::JobCallback kIdle = [](ondrel::JobId, ondrel::SchedulerHandle) {
  return do_nothing();
};

// Due every minute at second 0, as the cron rule "0 * * * * *" is.
std::optional<std::int64_t> next_minute(std::int64_t after) {
  return (after / 60 + 1) * 60;
}

using bench::Spans;

ondrel::Agenda agenda_of(std::size_t jobs, bool cron) {
  ondrel::Agenda agenda;
  for (std::size_t i = 0; i < jobs; ++i) {
    agenda.add(
        ondrel::JobId::random(),
        cron ? *ondrel::Job::cron(next_minute, kIdle) : *ondrel::Job::repeating(kPeriod, kIdle),
        kStart);
  }
  return agenda;
}

// Takes everything due at `now` as the scheduler's loop does, timing each slice.
std::size_t take_in_slices(ondrel::Agenda& agenda, std::int64_t now, Spans& spans) {
  std::size_t taken = 0;
  while (agenda.has_due(now)) {
    const Steady::time_point before = Steady::now();
    const std::vector<ondrel::DueJob> slice = agenda.take_due(now, ondrel::DUE_STEPS_PER_SLICE);
    spans.add(Steady::now() - before);
    taken += slice.size();
    benchmark::DoNotOptimize(slice.data());
  }
  return taken;
}

// Interval jobs all due at one second, taken on time.
void due_second_in_slices(benchmark::State& state) {
  ondrel::Agenda agenda = agenda_of(static_cast<std::size_t>(state.range(0)), false);
  Spans spans;
  std::int64_t now = kStart;
  for (auto _ : state) {
    now += kPeriod;
    benchmark::DoNotOptimize(take_in_slices(agenda, now, spans));
  }
  spans.report(state, "slice");
}

// Cron jobs after a jump of ten minutes: each counts its nine missed due times.
void missed_minutes_in_slices(benchmark::State& state) {
  ondrel::Agenda agenda = agenda_of(static_cast<std::size_t>(state.range(0)), true);
  Spans spans;
  std::int64_t now = next_minute(kStart).value();
  for (auto _ : state) {
    now += 10 * 60;
    benchmark::DoNotOptimize(take_in_slices(agenda, now, spans));
  }
  spans.report(state, "slice");
}

// The same second taken in one call, as the loop did before it took slices.
void due_second_whole(benchmark::State& state) {
  ondrel::Agenda agenda = agenda_of(static_cast<std::size_t>(state.range(0)), false);
  std::int64_t now = kStart;
  for (auto _ : state) {
    now += kPeriod;
    benchmark::DoNotOptimize(agenda.take_due(now).size());
  }
}

// One job removed and another added, over and over, among many: what a timer's stop and start
// hold the lock for.
void removal_and_addition(benchmark::State& state) {
  ondrel::Agenda agenda = agenda_of(static_cast<std::size_t>(state.range(0)), false);
  Spans removals, additions;
  ondrel::JobId id = ondrel::JobId::random();
  agenda.add(id, *ondrel::Job::repeating(3600, kIdle), kStart);
  for (auto _ : state) {
    ondrel::Job job = *ondrel::Job::repeating(3600, kIdle);
    const ondrel::JobId next = ondrel::JobId::random();
    const Steady::time_point before = Steady::now();
    benchmark::DoNotOptimize(agenda.remove(id));
    const Steady::time_point between = Steady::now();
    agenda.add(next, std::move(job), kStart);
    additions.add(Steady::now() - between);
    removals.add(between - before);
    id = next;
  }
  removals.report(state, "removal");
  additions.report(state, "addition");
}

BENCHMARK(due_second_in_slices)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(missed_minutes_in_slices)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(due_second_whole)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(removal_and_addition)->Arg(10'000)->Arg(100'000)->Iterations(200'000);

}  // namespace
