#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/scheduler/agenda.hpp"

// What the scheduler's log says of clock steps and of the firings they cost: one WARN line
// for a jump forward however many jobs it touched (10,000 jobs used to make 10,000 lines), a
// DEBUG line for each of those jobs, and an INFO line for a step back.
namespace ondrel {

// A span of whole seconds as people read it, from its largest unit on: "45s", "2m 30s",
// "1h 0m 5s", "3d 0h 0m 0s"; a negative span reads as "0s".
std::string human_span(std::int64_t seconds);

// The jobs of one pass of the loop that missed due times.
class MissedFirings {
 public:
  // Counts the job when it missed due times, and writes its DEBUG line.
  void note(const DueJob& due);

  // The pass's one WARN line when a job missed due times, taken at `now_second`. How far the
  // clock moved is the forward step seen, or, for a suspended process or a loop kept from
  // running (no step shows), how far past its due time the earliest of those jobs fired.
  void report(std::int64_t stepped_forward, std::int64_t now_second) const;

  std::size_t jobs() const noexcept { return jobs_; }

 private:
  std::size_t jobs_ = 0;
  std::int64_t earliest_due_ = 0;
};

// The INFO line of a step back by `seconds`.
void report_step_back(std::int64_t seconds);

}  // namespace ondrel
