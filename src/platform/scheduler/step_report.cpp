/*
 * Turns clock steps and missed firings into log lines. During a pass, note() counts the jobs that
 * missed due times and keeps their earliest due second; report() then makes one line from those
 * totals, so it belongs after the pass's last note(). The small text helpers at the top serve the
 * per-job debug lines.
 */
#include "platform/scheduler/step_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "platform/log.hpp"

namespace ondrel {
namespace {

// The label starts the line, so its first letter is made a capital: "rule 42" gives
// "Rule 42 missed ...". A job without one is named by its identifier.
std::string subject_of(const DueJob& due) {
  if (due.label.empty()) {
    return fmt::format("Job {}", due.id);
  }
  std::string subject = due.label.text();
  // Only the letters a to z are changed; a digit, a capital or a byte of a non-ASCII character
  // stays as it is. The empty check above makes front() valid.
  if (subject.front() >= 'a' && subject.front() <= 'z') {
    subject.front() = static_cast<char>(subject.front() - 'a' + 'A');
  }
  return subject;
}

std::string missed_count(const AfterFiring& after) {
  // Singular only for an exact count of one: "1 firing", but "at least 1 firings".
  const char* noun = after.missed == 1 && !after.missed_at_least ? "firing" : "firings";
  if (after.missed_at_least) {
    return fmt::format("at least {} {}", after.missed, noun);
  }
  return fmt::format("{} {}", after.missed, noun);
}

// A due second in the log's form; one a run of steps back has moved before the year 0 is
// shown as it is.
std::string due_text(std::int64_t second) {
  const std::optional<Instant> instant = Instant::from_unix(second);
  return instant ? format_rfc3339(*instant) : fmt::format("Unix second {}", second);
}

}  // namespace

std::string human_span(std::int64_t seconds) {
  seconds = std::max<std::int64_t>(seconds, 0);
  // For example, 90061 seconds gives 1 day, 25 % 24 = 1 hour, 1501 % 60 = 1 minute and 1 second:
  // "1d 1h 1m 1s".
  const std::int64_t days = seconds / 86'400;
  const std::int64_t hours = seconds / 3600 % 24;
  const std::int64_t minutes = seconds / 60 % 60;
  const std::int64_t rest = seconds % 60;
  if (days > 0) {
    return fmt::format("{}d {}h {}m {}s", days, hours, minutes, rest);
  }
  if (hours > 0) {
    return fmt::format("{}h {}m {}s", hours, minutes, rest);
  }
  if (minutes > 0) {
    return fmt::format("{}m {}s", minutes, rest);
  }
  return fmt::format("{}s", rest);
}

void MissedFirings::note(const DueJob& due) {
  if (due.after.missed == 0) {
    return;
  }
  // The first job sets the minimum outright, as the initial 0 would otherwise win over later
  // seconds. This has to run before jobs_ is incremented.
  earliest_due_ = jobs_ == 0 ? due.due_second : std::min(earliest_due_, due.due_second);
  ++jobs_;
  // The job is counted by now, so the warning stays right when debug lines are off; only the
  // formatting is skipped.
  if (!log::enabled(log::Level::Debug)) {
    return;
  }
  if (due.after.next_due) {
    log::debug("{} missed {}; it fires once now and next at {}", subject_of(due),
               missed_count(due.after), due_text(*due.after.next_due));
  } else {
    log::debug("{} missed {}; it fires once now and is not due again", subject_of(due),
               missed_count(due.after));
  }
}

void MissedFirings::report(std::int64_t stepped_forward, std::int64_t now_second) const {
  // With no step seen, a pass at 1000 whose earliest missed job was due at 940 reports 60 seconds;
  // a seen step of 3600 would win over that. When no job missed anything, earliest_due_ means
  // nothing, and neither branch below uses the result.
  const std::int64_t step_seconds = std::max(stepped_forward, now_second - earliest_due_);
  if (jobs_ == 1) {
    log::warn("Clock stepped forward by {}: 1 job missed firings and fires once now",
              human_span(step_seconds));
  } else if (jobs_ > 1) {
    log::warn("Clock stepped forward by {}: {} jobs missed firings and fire once now",
              human_span(step_seconds), jobs_);
  }
}

void report_step_back(std::int64_t seconds) {
  log::info(
      "Clock stepped back by {}: repeating jobs moved back with it, cron and one-shot jobs "
      "keep their due times",
      human_span(seconds));
}

}  // namespace ondrel
