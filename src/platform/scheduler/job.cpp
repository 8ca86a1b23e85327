/*
 * Builds a job for each of the four schedule kinds, turning bad input into an error before a Job
 * exists. Each factory takes the callback out of its wrapper, refuses a missing one, and hands
 * schedule and pointer to the private constructor, which checks nothing itself. A job returned
 * from here therefore starts with a callback that can be called.
 */
#include "platform/scheduler/job.hpp"

namespace ondrel {

Job::Job(Schedule schedule, std::shared_ptr<const JobCallback> callback)
    : schedule_(std::move(schedule)), callback_(std::move(callback)) {}

Result<Job> Job::repeating(std::uint64_t period_seconds, SharedJobCallback shared) {
  if (period_seconds == 0) {
    return fail("period must be greater than 0");
  }
  std::shared_ptr<const JobCallback> callback = std::move(shared).take();
  // Empty comes in two forms: a null pointer, or a pointer to a std::function that holds nothing.
  if (!callback || !*callback) {
    return fail("job callback is empty");
  }
  return Job(Repeating{.period_seconds = period_seconds}, std::move(callback));
}

Result<Job> Job::on_grid(std::uint64_t period_seconds, std::int64_t phase_second,
                         SharedJobCallback shared) {
  if (period_seconds == 0) {
    return fail("period must be greater than 0");
  }
  std::shared_ptr<const JobCallback> callback = std::move(shared).take();
  if (!callback || !*callback) {
    return fail("job callback is empty");
  }
  return Job(GridTimes{.period_seconds = period_seconds, .phase_second = phase_second},
             std::move(callback));
}

Result<Job> Job::one_shot(std::int64_t due_second, SharedJobCallback shared) {
  std::shared_ptr<const JobCallback> callback = std::move(shared).take();
  if (!callback || !*callback) {
    return fail("job callback is empty");
  }
  return Job(OneShot{.due_second = due_second}, std::move(callback));
}

Result<Job> Job::cron(Result<NextAfter> next_after, SharedJobCallback shared) {
  // Looked at before the callback, so a parse error is what the caller sees when both are bad.
  if (!next_after) {
    return std::unexpected(std::move(next_after.error()));
  }
  if (!*next_after) {
    return fail("cron schedule is empty");
  }
  std::shared_ptr<const JobCallback> callback = std::move(shared).take();
  if (!callback || !*callback) {
    return fail("job callback is empty");
  }
  return Job(CronTimes{.next_after = std::make_shared<const NextAfter>(std::move(*next_after))},
             std::move(callback));
}

}  // namespace ondrel
