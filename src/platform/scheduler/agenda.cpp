#include "platform/scheduler/agenda.hpp"

#include <algorithm>
#include <utility>
#include <variant>

namespace ondrel {
namespace {

// The offset of the repeating jobs stops here, far beyond any step a clock can make, so that
// a second plus or minus it always fits.
constexpr std::int64_t kLowestOffset = -(std::int64_t{1} << 62);

// Due-time computations that taking `after` cost: the next due time, and for a cron rule each
// missed one it counted (repeating and grid jobs count them by division).
std::size_t cost_of(const Schedule& schedule, const AfterFiring& after) {
  if (std::holds_alternative<CronTimes>(schedule)) {
    return 1 + static_cast<std::size_t>(after.missed);
  }
  return 1;
}

bool is_repeating(const Job& job) {
  return std::holds_alternative<Repeating>(job.schedule());
}

std::optional<std::int64_t> shifted(std::optional<std::int64_t> second, std::int64_t offset) {
  if (!second) {
    return std::nullopt;
  }
  return *second + offset;
}

}  // namespace

std::optional<std::int64_t> Agenda::add(const JobId& id, Job job, std::int64_t now_second) {
  auto [position, inserted] = jobs_.try_emplace(id, Entry{.job = std::move(job)});
  if (!inserted) {
    return std::nullopt;
  }
  Entry& entry = position->second;
  const std::int64_t offset = offset_of(entry);
  if (auto* repeating = std::get_if<Repeating>(&entry.job.schedule_)) {
    repeating->origin_second = now_second - offset;
  }
  entry.set_due(first_due(entry.job.schedule(), now_second - offset));
  entry.handle = take_handle(*position);
  if (entry.has_due()) {
    queue(entry);
  }
  return shifted(entry.due(), offset);
}

std::optional<Job> Agenda::remove(const JobId& id) {
  auto position = jobs_.find(id);
  if (position == jobs_.end()) {
    return std::nullopt;
  }
  Entry& entry = position->second;
  heap_of(entry).erase(entry.handle);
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
  return shifted(position->second.due(), offset_of(position->second));
}

std::optional<std::int64_t> Agenda::earliest_due() const {
  const std::optional<Earliest> found = earliest();
  if (!found) {
    return std::nullopt;
  }
  return found->due;
}

std::vector<DueJob> Agenda::take_due(std::int64_t now_second, std::size_t budget) {
  std::vector<DueJob> due;
  // Reserved at once: a vector growing under the caller's lock allocates over and over while
  // the workers free the last second's firings into the same heap.
  due.reserve(std::min(budget, DUE_STEPS_PER_SLICE));
  std::size_t spent = 0;
  while (spent < budget) {
    const std::optional<Earliest> next = earliest();
    if (!next || next->due > now_second) {
      break;
    }
    due.push_back(take(*next->slot, now_second, spent));
  }
  return due;
}

bool Agenda::has_due(std::int64_t now_second) const {
  const std::optional<std::int64_t> due = earliest_due();
  return due && *due <= now_second;
}

void Agenda::move_repeating_back(std::int64_t seconds) {
  repeating_offset_ =
      std::max(repeating_offset_ - std::max<std::int64_t>(seconds, 0), kLowestOffset);
}

DueJob Agenda::take(Slot& slot, std::int64_t now_second, std::size_t& spent) {
  auto& [id, entry] = slot;
  const std::int64_t offset = offset_of(entry);
  const std::int64_t due_second = entry.due_second;
  AfterFiring after = after_firing(entry.job.schedule(), due_second, now_second - offset);
  entry.set_due(after.next_due);
  after.next_due = shifted(after.next_due, offset);
  spent += cost_of(entry.job.schedule(), after);
  if (entry.has_due()) {
    queue(entry);
  } else {
    heap_of(entry).erase(entry.handle);
  }
  DueJob taken{.id = id,
               .callback = entry.job.callback(),
               .due_second = due_second + offset,
               .lane = entry.job.lane(),
               .after = std::move(after),
               .label = entry.job.label()};
  if (!entry.has_due()) {
    // A job that is not due again keeps only its name and schedule; its state goes with the
    // last firing.
    entry.job.callback_.reset();
  }
  return taken;
}

std::optional<Agenda::Earliest> Agenda::earliest() const {
  std::optional<Earliest> found;
  std::uint64_t found_sequence = 0;
  for (const auto& [heap, offset] :
       {std::pair(&calendar_, std::int64_t{0}), std::pair(&repeating_, repeating_offset_)}) {
    if (heap->empty()) {
      continue;
    }
    const DueHeap::Item& top = heap->top();
    const std::int64_t due = top.due + offset;
    if (!found || std::pair(due, top.sequence) < std::pair(found->due, found_sequence)) {
      found = Earliest{.due = due, .slot = slots_[top.handle]};
      found_sequence = top.sequence;
    }
  }
  return found;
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
  heap_of(entry).put(
      DueHeap::Item{.due = entry.due_second, .sequence = next_sequence_++, .handle = entry.handle});
}

DueHeap& Agenda::heap_of(const Entry& entry) {
  return is_repeating(entry.job) ? repeating_ : calendar_;
}

std::int64_t Agenda::offset_of(const Entry& entry) const {
  return is_repeating(entry.job) ? repeating_offset_ : 0;
}

}  // namespace ondrel
