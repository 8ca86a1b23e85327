#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_set>

#include "platform/runtime/backoff.hpp"

// The listener's decisions about the platform's listings, apart from any I/O: when to list,
// when to retry a listing that failed, and what a lifecycle message handled meanwhile takes out
// of a listing's hands. The listener feeds it one input at a time and acts on its answers.
//
// A listing describes the platform as it was when it was answered, and the broker hands the
// messages over in order, so a message handled after a listing was asked for is at least as
// new as the listing: that message decides for its rule, and the listing leaves the rule as
// it is. Only one listing is under way at a time.
namespace ondrel {

class SyncMachine {
 public:
  struct Policy {
    // How often the consuming listener lists again; zero: only when there is a reason to.
    std::chrono::seconds resync_interval{0};
    // The waits after consecutive failed listings.
    BackoffPolicy retry{std::chrono::seconds(5), std::chrono::seconds(60), 0.2};
  };

  // Long enough that a listener without periodic work simply waits for its session's end.
  static constexpr std::chrono::milliseconds IDLE_WAIT = std::chrono::hours(24);

  explicit SyncMachine(Policy policy) : policy_(policy) {}

  // Someone needs the timers in line with the listing soon (an instance that has just become
  // the group's active one). An ask made while a listing is under way is served by another
  // listing after it, since the one under way may have been asked for before the reason came.
  void resync_asked() noexcept { asked_ = true; }

  // How long the consuming listener waits before it decides on a listing again, unless an ask
  // wakes it first; `random` is a draw from [0, 1) for the retry's jitter.
  std::chrono::milliseconds next_wait(double random) const;
  // The wait is over, or was cut short by an ask: whether to list now.
  bool list_now() const noexcept;

  // A listing is asked for now. A connection that has just been set up always lists, before it
  // consumes, and says so here too.
  void listing_begun();
  // A lifecycle message for the rule has been handled (whatever its outcome).
  void message_handled(std::int64_t rule_id);
  // Whether the listing under way must leave the rule as it is: a message for it was handled
  // after the listing was asked for. Asked again at each step of the listing's plan, since
  // messages go on being handled while the plan is carried out.
  bool leaves_alone(std::int64_t rule_id) const;

  enum class Outcome {
    // Every trigger type's listing was read and its plan carried out.
    complete,
    // At least one listing failed: what came was carried out, and the whole is tried again.
    incomplete,
  };
  // The listing and its plan are over. Gives the full wait before the retry when one is due,
  // for the log; the retry's wait itself (next_wait) takes its jitter off that.
  std::optional<std::chrono::milliseconds> listing_ended(Outcome outcome);
  // The listing was given up without an outcome (its session ended, a stop came): nothing
  // is learnt of the platform, and the next connection lists anyway.
  void listing_abandoned();

  // Consecutive listings that did not complete.
  std::uint32_t failures() const noexcept { return failures_; }

 private:
  void end_listing();

  const Policy policy_;
  bool asked_ = false;
  bool under_way_ = false;
  std::uint32_t failures_ = 0;
  // Only while a listing is under way: a message handled between two listings is older than
  // the next one, which therefore decides.
  std::unordered_set<std::int64_t> touched_;
};

}  // namespace ondrel
