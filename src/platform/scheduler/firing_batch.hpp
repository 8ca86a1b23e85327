#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/runtime/task_group.hpp"
#include "platform/scheduler/agenda.hpp"
#include "platform/scheduler/job.hpp"

// How the scheduler hands the due jobs of a second to the workers, or to its lanes: in
// batches, each one strand and one entry of the scheduler's task group, started in turn by one
// worker, or by each lane for its own jobs.
namespace ondrel {

// How many due jobs start together on one strand, as one entry of the task group: starting
// each on a strand of its own woke a worker per firing, and with many workers that hand-over,
// not the firings' work, made the last of 10,000 due at one second start hundreds of
// milliseconds late. Their outcomes come back to the strand too, and a strand shared by more
// firings has more of them handed back in one go.
inline constexpr std::size_t FIRINGS_PER_BATCH = 128;

// Due jobs that start together: one entry of the task group, one strand, one hand-over to
// the worker pool.
struct FiringBatch {
  // The lane it runs on; 0 without lanes.
  std::size_t lane = 0;
  // A strand of the workers, or the lane itself: a single thread needs none.
  asio::any_io_executor strand;
  TaskGroup::Batch entry;
  // Shared with the entry's names, so the log line of a firing that fails can name its job
  // once the batch has started.
  std::shared_ptr<std::vector<DueJob>> jobs;
};

// The jobs one pass of the loop took for the due second `second`, and how many removals the
// scheduler had made before it took them.
struct FiringPass {
  std::int64_t second = 0;
  std::uint64_t removals_before = 0;
  std::vector<FiringBatch> batches;
  // Per lane, the place in `batches` of the batch that still takes its jobs.
  std::vector<std::optional<std::size_t>> filling;
};

// Adds `due` to the last batch of its lane, or to a new one when that is full. False once the
// task group is stopping, when no batch opens.
bool add_to_pass(detail::SchedulerCore& core, DueJob due, FiringPass& pass);

// Hands the pass to a worker, or each lane its part, which starts its batches in turn: one
// hand-over per lane however many jobs are due. A batch starting after more removals than the
// pass was taken after skips the jobs no longer there.
void start_pass(const std::shared_ptr<detail::SchedulerCore>& core, FiringPass pass);

// Runs a firing's work, keeping its callback (and with it the state the work may use) until
// the work has ended.
asio::awaitable<Result<void>> run_firing(std::shared_ptr<const JobCallback> callback,
                                         asio::awaitable<void> work);

}  // namespace ondrel
