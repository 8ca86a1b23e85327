#include "platform/scheduler/agenda.hpp"

#include <algorithm>
#include <utility>
#include <variant>

namespace ondrel {
namespace {

// Orders the heap so the earliest (due, sequence) is on top.
struct Later {
  template <typename Queued>
  bool operator()(const Queued& a, const Queued& b) const {
    return std::pair(a.due, a.sequence) > std::pair(b.due, b.sequence);
  }
};

// Below this many entries the heap is never rebuilt: skipping a few is cheaper.
constexpr std::size_t kCompactionFloor = 64;

// Due-time computations that taking `after` cost: the next due time, and for a cron rule each
// missed one it counted (a repeating job counts them by division).
std::size_t cost_of(const Schedule& schedule, const AfterFiring& after) {
  if (std::holds_alternative<CronTimes>(schedule)) {
    return 1 + static_cast<std::size_t>(after.missed);
  }
  return 1;
}

}  // namespace

std::optional<std::int64_t> Agenda::add(const JobId& id, Job job, std::int64_t now_second) {
  if (auto* repeating = std::get_if<Repeating>(&job.schedule_)) {
    repeating->origin_second = now_second;
  }
  const std::optional<std::int64_t> due = first_due(job.schedule(), now_second);
  auto [position, inserted] = jobs_.try_emplace(id, Entry{.job = std::move(job), .due = due});
  if (inserted && due) {
    queue(id, position->second);
  }
  return due;
}

std::optional<Job> Agenda::remove(const JobId& id) {
  auto position = jobs_.find(id);
  if (position == jobs_.end()) {
    return std::nullopt;
  }
  if (position->second.due) {
    --live_queued_;
  }
  Job job = std::move(position->second.job);
  jobs_.erase(position);
  compact_if_sparse();
  return job;
}

bool Agenda::contains(const JobId& id) const {
  return jobs_.contains(id);
}

Result<std::optional<std::int64_t>> Agenda::next_due(const JobId& id) const {
  auto position = jobs_.find(id);
  if (position == jobs_.end()) {
    return fail("job not found");
  }
  return position->second.due;
}

std::optional<std::int64_t> Agenda::earliest_due() {
  while (!heap_.empty() && !is_live(heap_.front())) {
    drop_top();
  }
  if (heap_.empty()) {
    return std::nullopt;
  }
  return heap_.front().due;
}

std::vector<DueJob> Agenda::take_due(std::int64_t now_second, std::size_t budget) {
  std::vector<DueJob> due;
  std::size_t spent = 0;
  while (spent < budget && !heap_.empty() && heap_.front().due <= now_second) {
    const Queued top = heap_.front();
    drop_top();
    if (!is_live(top)) {
      continue;
    }
    Entry& entry = jobs_.find(top.id)->second;
    --live_queued_;
    AfterFiring after = after_firing(entry.job.schedule(), top.due, now_second);
    entry.due = after.next_due;
    spent += cost_of(entry.job.schedule(), after);
    if (entry.due) {
      queue(top.id, entry);
    }
    due.push_back(DueJob{.id = top.id,
                         .callback = entry.job.callback(),
                         .due_second = top.due,
                         .after = std::move(after)});
    if (!entry.due) {
      // A job that is not due again keeps only its name and schedule; its state goes with
      // the last firing.
      entry.job.callback_.reset();
    }
  }
  return due;
}

bool Agenda::has_due(std::int64_t now_second) {
  const std::optional<std::int64_t> earliest = earliest_due();
  return earliest && *earliest <= now_second;
}

void Agenda::queue(const JobId& id, Entry& entry) {
  entry.sequence = next_sequence_++;
  heap_.push_back(Queued{.due = *entry.due, .sequence = entry.sequence, .id = id});
  std::push_heap(heap_.begin(), heap_.end(), Later{});
  ++live_queued_;
}

bool Agenda::is_live(const Queued& queued) const {
  auto position = jobs_.find(queued.id);
  return position != jobs_.end() && position->second.due &&
         position->second.sequence == queued.sequence;
}

void Agenda::drop_top() {
  std::pop_heap(heap_.begin(), heap_.end(), Later{});
  heap_.pop_back();
}

void Agenda::compact_if_sparse() {
  if (heap_.size() <= kCompactionFloor || heap_.size() <= 2 * live_queued_) {
    return;
  }
  std::erase_if(heap_, [this](const Queued& queued) { return !is_live(queued); });
  std::make_heap(heap_.begin(), heap_.end(), Later{});
  if (heap_.capacity() > 2 * heap_.size() + kCompactionFloor) {
    heap_.shrink_to_fit();
  }
}

}  // namespace ondrel
