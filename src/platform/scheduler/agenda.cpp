#include "platform/scheduler/agenda.hpp"

#include <utility>
#include <variant>

namespace ondrel {
namespace {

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
  if (!inserted) {
    return due;
  }
  Entry& entry = position->second;
  entry.handle = take_handle(*position);
  if (due) {
    queue(entry);
  }
  return due;
}

std::optional<Job> Agenda::remove(const JobId& id) {
  auto position = jobs_.find(id);
  if (position == jobs_.end()) {
    return std::nullopt;
  }
  Entry& entry = position->second;
  queue_.erase(entry.handle);
  release_handle(entry.handle);
  Job job = std::move(entry.job);
  jobs_.erase(position);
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

std::optional<std::int64_t> Agenda::earliest_due() const {
  if (queue_.empty()) {
    return std::nullopt;
  }
  return queue_.top().due;
}

std::vector<DueJob> Agenda::take_due(std::int64_t now_second, std::size_t budget) {
  std::vector<DueJob> due;
  std::size_t spent = 0;
  while (spent < budget && has_due(now_second)) {
    const DueHeap::Item top = queue_.top();
    auto& [id, entry] = *slots_[top.handle];
    AfterFiring after = after_firing(entry.job.schedule(), top.due, now_second);
    entry.due = after.next_due;
    spent += cost_of(entry.job.schedule(), after);
    if (entry.due) {
      queue(entry);
    } else {
      queue_.erase(top.handle);
    }
    due.push_back(DueJob{.id = id,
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

bool Agenda::has_due(std::int64_t now_second) const {
  return !queue_.empty() && queue_.top().due <= now_second;
}

DueHeap::Handle Agenda::take_handle(Slot& slot) {
  if (free_handles_.empty()) {
    slots_.push_back(&slot);
    return static_cast<DueHeap::Handle>(slots_.size() - 1);
  }
  const DueHeap::Handle handle = free_handles_.back();
  free_handles_.pop_back();
  slots_[handle] = &slot;
  return handle;
}

void Agenda::release_handle(DueHeap::Handle handle) {
  slots_[handle] = nullptr;
  free_handles_.push_back(handle);
}

void Agenda::queue(Entry& entry) {
  queue_.put(
      DueHeap::Item{.due = *entry.due, .sequence = next_sequence_++, .handle = entry.handle});
}

}  // namespace ondrel
