#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/error.hpp"
#include "platform/runtime/time.hpp"
#include "platform/scheduler/job_id.hpp"
#include "platform/scheduler/job_label.hpp"
#include "platform/scheduler/schedule.hpp"

// A job as the scheduler takes it: when it is due and what it does then.
namespace ondrel {

namespace detail {
struct SchedulerCore;
}

// What a job's work may ask of the scheduler while it runs. It does not keep the scheduler
// alive: once the scheduler is gone every answer is "scheduler is shut down".
class SchedulerHandle {
 public:
  explicit SchedulerHandle(std::weak_ptr<detail::SchedulerCore> core, std::int64_t due_second = 0)
      : core_(std::move(core)), due_second_(due_second) {}

  // See JobScheduler::next_due.
  Result<std::optional<Instant>> next_due(const JobId& id) const;

  // The due second, in Unix seconds, of the firing whose callback was handed this handle: how
  // late its work begins is measured from there. 0 for a handle from JobScheduler::handle().
  std::int64_t due_second() const noexcept { return due_second_; }
  void set_due_second(std::int64_t second) noexcept { due_second_ = second; }

 private:
  std::weak_ptr<detail::SchedulerCore> core_;
  std::int64_t due_second_ = 0;
};

// Called at each due time with the job's identifier and a handle to the scheduler; the
// coroutine it returns runs to its end as separate work on the worker pool. The calls happen
// on the worker pool, many jobs' at once, each at its due instant (never before it); calls of
// one job come one per due time, in order, and overlap only when the workers fall a whole
// period behind. So the call must be safe from any thread (a firing counter an atomic), quick,
// and leave the waiting to the coroutine. The coroutine should own what it uses (take it as
// parameters), since the job may be removed while it runs.
using JobCallback = std::function<asio::awaitable<void>(JobId, const SchedulerHandle&)>;

// A job's callback as the job keeps it: shared with the firings in flight, so removing the job
// never destroys a callback that is being called or a state that a running firing still uses.
// From a callable it is allocated on its own. An owner that keeps the callback inside a state
// of its own passes an aliasing pointer into that state instead: the job then costs no
// allocation of its own, and a firing in flight keeps the whole state.
class SharedJobCallback {
 public:
  SharedJobCallback(std::shared_ptr<const JobCallback> callback) : callback_(std::move(callback)) {}
  template <typename Callable>
  requires std::is_constructible_v<JobCallback, Callable> SharedJobCallback(Callable&& callable) {
    JobCallback callback(std::forward<Callable>(callable));
    if (callback) {
      callback_ = std::make_shared<const JobCallback>(std::move(callback));
    }
  }

  // Null for an empty callback, which a job refuses.
  std::shared_ptr<const JobCallback> take() && noexcept { return std::move(callback_); }

 private:
  std::shared_ptr<const JobCallback> callback_;
};

class Job {
 public:
  // Due every `period_seconds`, the first time one period after it is added. A period of 0
  // is refused; any other u64 is accepted, and due times past LAST_DUE_SECOND never come.
  static Result<Job> repeating(std::uint64_t period_seconds, SharedJobCallback callback);

  // Due at `phase_second` + k * `period_seconds` (Unix seconds) for every whole k, the first
  // time at the first of these strictly after it is added, which may be sooner than a period.
  // The seconds are those of the clock as cron's are: a clock set back leaves them where they
  // are, so the job next fires when the clock reaches its next second again. A period of 0 is
  // refused.
  static Result<Job> on_grid(std::uint64_t period_seconds, std::int64_t phase_second,
                             SharedJobCallback callback);

  // Due once, at `due_second` (Unix seconds), even when that has passed already: it then fires
  // at once. Past LAST_DUE_SECOND it never fires. The owner picks the second, so it decides
  // how an instant between two seconds is placed.
  static Result<Job> one_shot(std::int64_t due_second, SharedJobCallback callback);

  // Due at the seconds `next_after` names, each strictly after the previous one; the first
  // strictly after the second it is added. Pass the result of parsing a cron expression: a
  // parse error comes back unchanged, so making the job fails when the expression does not
  // parse.
  static Result<Job> cron(Result<NextAfter> next_after, SharedJobCallback callback);

  // Move-only: a copy would share the callback's state (its counter) between two jobs.
  Job(Job&&) noexcept = default;
  Job& operator=(Job&&) noexcept = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  const Schedule& schedule() const noexcept { return schedule_; }
  const std::shared_ptr<const JobCallback>& callback() const noexcept { return callback_; }

  // A name the owner gives the job for the scheduler's log lines, such as {"order", 42};
  // opaque to the scheduler, which puts it where it would otherwise name the job by its
  // identifier.
  void set_label(JobLabel label) noexcept { label_ = label; }
  const JobLabel& label() const noexcept { return label_; }

  // Which of the scheduler's lanes the job's firings run on (taken modulo their number), so
  // that the owner keeps one job's firings, and whatever they share, on one thread.
  void set_lane(std::uint32_t lane) noexcept { lane_ = lane; }
  std::uint32_t lane() const noexcept { return lane_; }

 private:
  friend class Agenda;  // sets the origin of a repeating job when it is added

  Job(Schedule schedule, std::shared_ptr<const JobCallback> callback);

  Schedule schedule_;
  std::shared_ptr<const JobCallback> callback_;
  JobLabel label_;
  // Last: the agenda keeps its heap handle in the four bytes of padding after it.
  std::uint32_t lane_ = 0;
};

}  // namespace ondrel
