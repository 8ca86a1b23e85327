#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/scheduler/due_heap.hpp"
#include "platform/scheduler/job.hpp"
#include "platform/scheduler/job_id.hpp"
#include "platform/scheduler/job_label.hpp"
#include "platform/scheduler/schedule.hpp"

// The scheduler's jobs and their due times, without clock, threads or I/O: the scheduler's
// loop asks it what is due at the time it read and how long it may sleep.
//
// A hash map from identifier to job, and two min-heaps of (due second, sequence) over the jobs
// that have a due time, reached through a dense table of handles so that taking due jobs
// needs no hashing. Adding, taking and removing are O(log n), and none of them ever works
// through the whole agenda; a busy second is taken in slices of bounded work, so a caller
// that locks around each call holds its lock briefly.
//
// Repeating jobs count elapsed time, so when the clock is set back they move back with it;
// cron, grid and one-shot jobs keep the seconds of the calendar. The repeating jobs therefore have
// a heap of their own whose seconds are read through one offset, and moving them all is O(1).
namespace ondrel {

// The work a caller that locks around take_due lets it do per call, in due-time computations:
// taken whole, 100,000 due jobs kept the lock for 30 ms and more, while a slice of this size
// takes some 0.03 ms on its own (0.3 ms at the longest, bench/agenda_bench), and seldom a
// millisecond even while the workers running earlier slices' firings crowd the caches; so a
// removal (what stopping a timer waits for) is not kept waiting behind a busy second.
inline constexpr std::size_t DUE_STEPS_PER_SLICE = 64;

// A job that is due, as it fires once now.
struct DueJob {
  JobId id;
  std::shared_ptr<const JobCallback> callback;
  std::int64_t due_second = 0;
  std::uint32_t lane = 0;
  // The job's next due time (already in place) and the due times this firing stands for.
  AfterFiring after;
  // The job's label, by which the log names a job that missed due times.
  JobLabel label;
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
  std::optional<std::int64_t> earliest_due() const;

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
  bool has_due(std::int64_t now_second) const;

  // Moves every repeating job back by `seconds` (a step of the clock back by as much), its
  // origin and due times with it, so that it fires a period of elapsed time after its last
  // firing, as if the clock had not moved. Cron, grid and one-shot jobs stay where they are.
  void move_repeating_back(std::int64_t seconds);

  std::size_t size() const noexcept { return jobs_.size(); }
  // Queued due times: one per job that is due again, never more.
  std::size_t queued_entries() const noexcept { return calendar_.size() + repeating_.size(); }

 private:
  // A second no job is due at: first_due and after_firing give none past LAST_DUE_SECOND.
  static constexpr std::int64_t NOT_DUE = std::numeric_limits<std::int64_t>::max();

  struct Entry {
    // Overlappable, so that the handle takes the four bytes the job pads its lane with.
    [[no_unique_address]] Job job;
    DueHeap::Handle handle = 0;
    // The next due second, in the seconds of the job's heap: a repeating job's before the
    // offset. NOT_DUE when the job is not due again, where a flag beside it took 8 bytes more.
    std::int64_t due_second = NOT_DUE;

    bool has_due() const noexcept { return due_second != NOT_DUE; }
    std::optional<std::int64_t> due() const noexcept {
      return has_due() ? std::optional<std::int64_t>(due_second) : std::nullopt;
    }
    void set_due(std::optional<std::int64_t> due) noexcept { due_second = due.value_or(NOT_DUE); }
  };
  using Slot = std::pair<const JobId, Entry>;
  // A job's map node is its slot and the pointer that chains it in its bucket (libstdc++ keeps
  // no hash in the node, as std::hash<JobId> is noexcept and not marked slow): 96 bytes on
  // x86-64, which jemalloc serves from its 96-byte class and glibc from a 112-byte chunk. A
  // word more, as without the overlap or with the flag, and jemalloc takes 112 for every job.
  static_assert(sizeof(Slot) + sizeof(void*) <= 96, "a job's agenda node outgrew 96 bytes");
  // The earliest queued job, with its due second on the clock.
  struct Earliest {
    std::int64_t due;
    Slot* slot;
  };

  DueHeap::Handle take_handle(Slot& slot);
  void release_handle(DueHeap::Handle handle);
  void queue(Entry& entry);
  DueHeap& heap_of(const Entry& entry);
  // What to add to a second of the entry's heap to have it on the clock.
  std::int64_t offset_of(const Entry& entry) const;
  std::optional<Earliest> earliest() const;
  DueJob take(Slot& slot, std::int64_t now_second, std::size_t& spent);

  std::unordered_map<JobId, Entry> jobs_;
  // Each handle's job (a map node, which stays put); null for a free handle.
  std::vector<Slot*> slots_;
  std::vector<DueHeap::Handle> free_handles_;
  // Cron, grid and one-shot jobs, in seconds on the clock.
  DueHeap calendar_;
  // Repeating jobs, in seconds that repeating_offset_ (never above 0) puts on the clock.
  DueHeap repeating_;
  std::int64_t repeating_offset_ = 0;
  std::uint64_t next_sequence_ = 0;
};

}  // namespace ondrel
