/*
 * Keeps what must be remembered between listings: a pending ask, the run of failures and the rules
 * touched by messages. A listing opened by listing_begun is closed by listing_ended or
 * listing_abandoned, and both empty the touched set.
 */
#include "lifecycle/sync_machine.hpp"

#include <utility>

namespace ondrel {

std::chrono::milliseconds SyncMachine::next_wait(double random) const {
  if (asked_) {
    return std::chrono::milliseconds(0);
  }
  if (failures_ > 0) {
    return backoff_delay(policy_.retry, failures_, random);
  }
  if (policy_.resync_interval.count() > 0) {
    return policy_.resync_interval;
  }
  return IDLE_WAIT;
}

bool SyncMachine::list_now() const noexcept {
  return asked_ || failures_ > 0 || policy_.resync_interval.count() > 0;
}

void SyncMachine::listing_begun() {
  // Dropped at the beginning rather than the end, so an ask made during this listing survives it
  // and makes next_wait return 0.
  asked_ = false;
  under_way_ = true;
  touched_.clear();
}

void SyncMachine::message_handled(std::int64_t rule_id) {
  if (under_way_) {
    touched_.insert(rule_id);
  }
}

bool SyncMachine::leaves_alone(std::int64_t rule_id) const {
  return under_way_ && touched_.contains(rule_id);
}

void SyncMachine::end_listing() {
  under_way_ = false;
  // A burst of messages during a long listing would otherwise keep its buckets for good.
  std::unordered_set<std::int64_t>().swap(touched_);
}

// failures_ stays as it was: after two failed listings, next_wait still backs off for two.
void SyncMachine::listing_abandoned() {
  end_listing();
}

std::optional<std::chrono::milliseconds> SyncMachine::listing_ended(Outcome outcome) {
  end_listing();
  if (outcome == Outcome::complete) {
    failures_ = 0;
    return std::nullopt;
  }
  ++failures_;
  return backoff_delay(policy_.retry, failures_, 0.0);
}

}  // namespace ondrel
