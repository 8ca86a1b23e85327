#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/error.hpp"
#include "platform/scheduler/job.hpp"
#include "platform/scheduler/job_id.hpp"
#include "platform/scheduler/schedule.hpp"

// The scheduler's jobs and their due times, without clock, threads or I/O: the scheduler's
// loop asks it what is due at the time it read and how long it may sleep.
//
// A hash map from identifier to job, and a min-heap of (due second, sequence) over the jobs
// that have a due time. Adding, taking and removing are O(log n); a busy second is taken in
// slices of bounded work, so a caller that locks around each call holds its lock briefly. Removal
// leaves the job's heap entry behind to be skipped when it comes up; the heap is rebuilt once such
// entries outnumber the live ones, so they never take more than about the room of the live entries.
namespace ondrel {

// A job that is due, as it fires once now.
struct DueJob {
  JobId id;
  std::shared_ptr<const JobCallback> callback;
  std::int64_t due_second = 0;
  // The job's next due time (already in place) and the due times this firing stands for.
  AfterFiring after;
};

class Agenda {
 public:
  // Takes `job` under `id`, which must be new, added at `now_second`: a repeating job counts
  // its periods from there. Gives the job's first due second, none when it is never due.
  std::optional<std::int64_t> add(const JobId& id, Job job, std::int64_t now_second);

  // Gives the job back, or none when there is no such job.
  std::optional<Job> remove(const JobId& id);

  bool contains(const JobId& id) const;

  // The job's next due second, none when it is not due again (a one-shot job that has fired,
  // a cron rule that ended, a period past LAST_DUE_SECOND); "job not found" when unknown.
  Result<std::optional<std::int64_t>> next_due(const JobId& id) const;

  // The earliest due second of all jobs, none when no job is due again.
  std::optional<std::int64_t> earliest_due();

  // The jobs due at or before `now_second`, earliest first (ties in the order they were
  // queued), each once however many of its due times have passed; each job's next due time
  // is strictly after `now_second`, so a clock that goes back never fires a job again for a
  // second it has fired for.
  //
  // Stops once the jobs taken have cost `budget` due-time computations: one per job, and one
  // more for each missed due time a cron job counts. Those left are taken by the next call.
  std::vector<DueJob> take_due(std::int64_t now_second,
                               std::size_t budget = std::numeric_limits<std::size_t>::max());

  // Whether a job is due at or before `now_second`: what take_due left for another call.
  bool has_due(std::int64_t now_second);

  std::size_t size() const noexcept { return jobs_.size(); }
  // Heap entries, skipped ones included; the bound on their number is a promise of the class.
  std::size_t queued_entries() const noexcept { return heap_.size(); }

 private:
  struct Entry {
    Job job;
    std::optional<std::int64_t> due;
    std::uint64_t sequence = 0;  // of its live heap entry
  };
  struct Queued {
    std::int64_t due;
    std::uint64_t sequence;
    JobId id;
  };

  void queue(const JobId& id, Entry& entry);
  bool is_live(const Queued& queued) const;
  void drop_top();
  void compact_if_sparse();

  std::unordered_map<JobId, Entry> jobs_;
  std::vector<Queued> heap_;
  std::size_t live_queued_ = 0;
  std::uint64_t next_sequence_ = 0;
};

}  // namespace ondrel
