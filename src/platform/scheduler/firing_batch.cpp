#include "platform/scheduler/firing_batch.hpp"

#include <algorithm>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <exception>
#include <utility>

#include "platform/log.hpp"
#include "platform/scheduler/scheduler_core.hpp"
#include "platform/scheduler/take_ahead.hpp"

namespace ondrel {
namespace {

using detail::SchedulerCore;

// The work of one firing, or none when the callback refuses (an empty awaitable) or throws.
asio::awaitable<void> call(const DueJob& due, const SchedulerHandle& handle) {
  try {
    return (*due.callback)(due.id, handle);
  } catch (const std::exception& error) {
    log::error("Job {} could not start its firing: {}", due.id, error.what());
  } catch (...) {
    log::error("Job {} could not start its firing: unknown exception", due.id);
  }
  return {};
}

// Which of the batch's jobs were removed since the pass took them; none when no removal was
// made since, which spares the batch the scheduler's lock. Looked at as this batch starts,
// not as the pass does: the firings of the batches before it may have removed some.
std::vector<bool> removed_since_taken(const SchedulerCore& core, const FiringBatch& batch,
                                      std::uint64_t removals_before) {
  if (!TakeAhead::looks_again(removals_before, core.removals.load(std::memory_order_acquire))) {
    return {};
  }
  return core.removed_of(*batch.jobs);
}

// On the batch's strand: calls each job's callback and starts the work it returns, unless the
// job was removed after it was taken or the scheduler is stopping.
void start_batch(const std::weak_ptr<SchedulerCore>& weak_core, FiringBatch batch,
                 std::uint64_t removals_before) {
  if (!batch.entry.open()) {
    return;
  }
  std::vector<bool> removed;
  {
    const std::shared_ptr<SchedulerCore> core = weak_core.lock();
    if (!core) {
      return;
    }
    removed = removed_since_taken(*core, batch, removals_before);
  }
  // One handle for the batch, not one copy of the core's pointer per firing.
  SchedulerHandle handle(weak_core);
  for (std::size_t index = 0; index < batch.jobs->size(); ++index) {
    DueJob& due = (*batch.jobs)[index];
    if (!removed.empty() && removed[index]) {
      continue;
    }
    handle.set_due_second(due.due_second);
    asio::awaitable<void> work = call(due, handle);
    if (work.valid()) {
      batch.entry.start(index, run_firing(std::move(due.callback), std::move(work)));
    }
  }
}

// A pass being started, by one worker off the scheduler's loop, or a lane's part of it by that
// lane. Measured with 10,000 one-second timers posting to the stand-in (15 cores,
// bench/timer_bench): fifteen workers taking batches at once began the last firing 8-12 ms
// after its due second and one worker 14-29 ms, but with fifteen the events arrived 2-3.6
// times the engine's floor after it, and with one 0.7-1.3 times: firings started all at once
// crowd the HTTP loops off the cores just when they have the most to send. On its own lane a
// firing does not compete with the loop that sends it: it is that loop, between its turns.
// Each batch is entered through its strand with dispatch, which runs it at once, so the
// starter goes through the batches without handing any of them over.
struct Starting : std::enable_shared_from_this<Starting> {
  std::weak_ptr<SchedulerCore> core;
  FiringPass pass;
  // On a lane: one batch a turn of the loop, the next posted behind whatever the loop has to do
  // meanwhile, so that the first batch's requests go on the wire and their answers are read
  // while the later batches wait, rather than after every firing of the second has started.
  bool one_a_turn = false;

  void run() { one_a_turn ? run_from(0) : run_all(); }

  void run_from(std::size_t index) {
    if (index >= pass.batches.size()) {
      return;
    }
    const asio::any_io_executor lane = pass.batches[index].strand;
    start_batch(core, std::move(pass.batches[index]), pass.removals_before);
    asio::post(lane, [starting = shared_from_this(), index] { starting->run_from(index + 1); });
  }

  void run_all() {
    for (std::size_t index = 0; index < pass.batches.size(); ++index) {
      // Runs here unless a stop's cancellation holds the strand; then it runs after that.
      asio::dispatch(pass.batches[index].strand, [starting = shared_from_this(), index] {
        FiringPass& pass = starting->pass;
        start_batch(starting->core, std::move(pass.batches[index]), pass.removals_before);
      });
    }
  }
};

}  // namespace

bool add_to_pass(SchedulerCore& core, DueJob due, FiringPass& pass) {
  const std::size_t lane = core.lanes.empty() ? 0 : due.lane % core.lanes.size();
  pass.filling.resize(std::max<std::size_t>(core.lanes.size(), 1));
  std::optional<std::size_t>& filling = pass.filling[lane];
  if (!filling || pass.batches[*filling].jobs->size() == FIRINGS_PER_BATCH) {
    asio::any_io_executor strand =
        core.lanes.empty() ? asio::any_io_executor(core.tasks.make_strand()) : core.lanes[lane];
    auto jobs = std::make_shared<std::vector<DueJob>>();
    jobs->reserve(FIRINGS_PER_BATCH);
    std::optional<TaskGroup::Batch> entry = core.tasks.open_batch(
        strand, FIRINGS_PER_BATCH,
        [jobs](std::size_t index) { return fmt::format("firing of job {}", (*jobs)[index].id); });
    if (!entry) {
      return false;
    }
    filling = pass.batches.size();
    pass.batches.push_back(FiringBatch{.lane = lane,
                                       .strand = std::move(strand),
                                       .entry = std::move(*entry),
                                       .jobs = std::move(jobs)});
  }
  pass.batches[*filling].jobs->push_back(std::move(due));
  return true;
}

void start_pass(const std::shared_ptr<SchedulerCore>& core, FiringPass pass) {
  if (pass.batches.empty()) {
    return;
  }
  std::vector<std::shared_ptr<Starting>> by_lane(std::max<std::size_t>(core->lanes.size(), 1));
  for (FiringBatch& batch : pass.batches) {
    std::shared_ptr<Starting>& starting = by_lane[batch.lane];
    if (!starting) {
      starting = std::make_shared<Starting>();
      starting->core = core;
      starting->pass.second = pass.second;
      starting->pass.removals_before = pass.removals_before;
      starting->one_a_turn = !core->lanes.empty();
    }
    starting->pass.batches.push_back(std::move(batch));
  }
  for (std::size_t lane = 0; lane < by_lane.size(); ++lane) {
    if (by_lane[lane]) {
      asio::post(core->lanes.empty() ? core->workers : core->lanes[lane],
                 [starting = std::move(by_lane[lane])] { starting->run(); });
    }
  }
}

asio::awaitable<Result<void>> run_firing(std::shared_ptr<const JobCallback> callback,
                                         asio::awaitable<void> work) {
  co_await std::move(work);
  callback.reset();
  co_return Result<void>();
}

}  // namespace ondrel
