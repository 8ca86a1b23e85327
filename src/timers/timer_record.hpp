#pragma once

#include <memory>

#include "platform/scheduler/job_id.hpp"
#include "timers/catch_up.hpp"
#include "timers/config.hpp"
#include "timers/firing_gate.hpp"

// What the timer manager's registry reads of a running timer. It is the first part of the
// timer's state (timers/timer_state.hpp), so the registry's entry is one pointer into the one
// allocation a timer makes, and the configuration it reports is read back from the firing
// rather than kept a second time.
namespace ondrel {

class TimerRecord {
 public:
  TimerRecord(const TimerRecord&) = delete;
  TimerRecord& operator=(const TimerRecord&) = delete;

  // The scheduler's job, named once the job is added and before the record is registered.
  const JobId& job() const noexcept { return job_; }
  void set_job(const JobId& job) noexcept { job_ = job; }

  FiringGate& gate() noexcept { return gate_; }

  // The configuration the timer was started with.
  virtual TimerConfig config() const = 0;
  virtual TimerKind kind() const noexcept = 0;
  // None unless the timer catches up.
  virtual const CatchUpPart* catch_up() const noexcept = 0;

 protected:
  TimerRecord() = default;
  // Only the state of a kind ends a record, through the pointer that made it.
  ~TimerRecord() = default;

 private:
  JobId job_;
  FiringGate gate_;
};

}  // namespace ondrel
