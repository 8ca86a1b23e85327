/*
 * Keeps the service's state, listing result, shard role and shard count refusal behind one mutex,
 * and derives the readiness answer from them on demand. Reports that change what is held here
 * follow one path: update under the lock, release it, set the metrics if there are any, then call
 * the observer. Stopping is final, as move_to turns down each later state.
 */
#include "metrics/status.hpp"

#include <utility>

namespace ondrel {

ServiceStatus::ServiceStatus(std::shared_ptr<SensorMetrics> metrics)
    : metrics_(std::move(metrics)) {}

void ServiceStatus::on_change(std::function<void()> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

// Copies the observer and calls it unlocked, because an observer may call readiness() or state(),
// which take the same non-recursive mutex and would deadlock.
void ServiceStatus::changed() {
  std::function<void()> observer;
  {
    std::lock_guard lock(mutex_);
    observer = observer_;
  }
  if (observer) {
    observer();
  }
}

// The check and the write share one lock, so stopping() cannot slip in between and be overwritten.
// lost_at_ is replaced on each move, and readiness() reads it only in broker_lost.
bool ServiceStatus::move_to(ServiceState next, Instant lost_at) {
  std::lock_guard lock(mutex_);
  if (state_ == ServiceState::stopping) {
    return false;
  }
  state_ = next;
  lost_at_ = lost_at;
  return true;
}

void ServiceStatus::connected() {
  if (!move_to(ServiceState::synchronising)) {
    return;
  }
  if (metrics_) {
    metrics_->broker_connected(true);
  }
  changed();
}

void ServiceStatus::consuming() {
  if (move_to(ServiceState::consuming)) {
    changed();
  }
}

void ServiceStatus::broker_lost(Instant at) {
  if (!move_to(ServiceState::broker_lost, at)) {
    return;
  }
  if (metrics_) {
    metrics_->broker_connected(false);
  }
  changed();
}

// Only counts: the new state comes from connected(), so the observer is not called here.
void ServiceStatus::reconnected() {
  if (metrics_) {
    metrics_->broker_reconnected();
  }
}

void ServiceStatus::listing_succeeded(Instant at) {
  {
    std::lock_guard lock(mutex_);
    listing_ok_ = true;
  }
  if (metrics_) {
    metrics_->resynchronised(at);
  }
  changed();
}

void ServiceStatus::listing_failed() {
  {
    std::lock_guard lock(mutex_);
    listing_ok_ = false;
  }
  changed();
}

void ServiceStatus::stopping() {
  {
    std::lock_guard lock(mutex_);
    state_ = ServiceState::stopping;
  }
  changed();
}

ServiceState ServiceStatus::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// A repeat of the same role and shard returns early, sparing the gauge and the observer.
void ServiceStatus::lease_role(LeaseRole role, const std::string& shard) {
  {
    std::lock_guard lock(mutex_);
    if (role_ == role && shard_ == shard) {
      return;
    }
    role_ = role;
    shard_ = shard;
  }
  if (metrics_) {
    metrics_->shard_active(shard, role == LeaseRole::active);
  }
  changed();
}

void ServiceStatus::shard_count_refused(const std::string& line) {
  {
    std::lock_guard lock(mutex_);
    count_refusal_ = line;
  }
  changed();
}

// Can be called repeatedly: without a standing refusal it changes nothing and tells nobody.
void ServiceStatus::shard_count_accepted() {
  {
    std::lock_guard lock(mutex_);
    if (!count_refusal_) {
      return;
    }
    count_refusal_.reset();
  }
  changed();
}

// The first obstacle found gives the reason, in the order refusal, state, listing. The role only
// words the answer of an instance that is already ready, so a standby counts as ready too.
ServiceStatus::Readiness ServiceStatus::readiness() const {
  std::lock_guard lock(mutex_);
  // Whatever else holds, an instance that creates nothing for good should not count as ready.
  if (count_refusal_ && state_ != ServiceState::stopping) {
    return {.reason = *count_refusal_};
  }
  switch (state_) {
    case ServiceState::connecting:
      return {.reason = "connecting"};
    case ServiceState::synchronising:
      return {.reason = "synchronising"};
    case ServiceState::broker_lost:
      return {.reason = "broker lost since " + format_rfc3339_z(lost_at_)};
    case ServiceState::stopping:
      return {.reason = "stopping"};
    case ServiceState::consuming:
      break;
  }
  // An empty optional also differs from true, so consuming before any listing was reported is not
  // ready either.
  if (listing_ok_ != true) {
    return {.reason = "listing failed"};
  }
  switch (role_) {
    case LeaseRole::none:
      break;
    case LeaseRole::standby:
      return {.ready = true, .reason = "consuming; standby for shard " + shard_};
    case LeaseRole::active:
      return {.ready = true, .reason = "consuming; active for shard " + shard_};
  }
  return {.ready = true, .reason = "consuming"};
}

}  // namespace ondrel
