#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "metrics/metrics.hpp"
#include "platform/runtime/time.hpp"

// Where the service stands, as the listener reports it: the readiness probe answers from it,
// systemd is told of it, and the broker's figures follow it. Safe from any thread.
namespace ondrel {

enum class ServiceState {
  connecting,     // to the broker, and setting it up, for the first time
  synchronising,  // connected; listing the rules before consuming
  consuming,      // lifecycle messages take effect
  broker_lost,    // the connection went; reconnecting
  stopping,       // the interrupt came
};

// In a group: whether this instance creates the events of its shard (active) or stands by.
enum class LeaseRole { none, standby, active };

class ServiceStatus {
 public:
  explicit ServiceStatus(std::shared_ptr<SensorMetrics> metrics = nullptr);

  // Told after every change, outside the lock, on the reporting thread; set before the
  // listener starts.
  void on_change(std::function<void()> observer);

  void connected();
  void consuming();
  void broker_lost(Instant at);
  void reconnected();
  void listing_succeeded(Instant at);
  void listing_failed();
  void stopping();
  // In a group, from the start: the instance's role for the shard labelled `shard` ("k/n").
  void lease_role(LeaseRole role, const std::string& shard);
  // In a group: the group runs another shard count, which `line` says; not ready until it is
  // accepted (the group's instances of the other count are gone).
  void shard_count_refused(const std::string& line);
  void shard_count_accepted();

  struct Readiness {
    bool ready = false;
    // One line: "consuming" when ready, in a group followed by the role ("consuming; active
    // for shard 1/3", "consuming; standby for shard 1/3"); otherwise why not.
    std::string reason;
  };
  Readiness readiness() const;
  ServiceState state() const;

 private:
  void changed();
  // Moves to `next` (lost since `lost_at` for broker_lost) unless the service is stopping,
  // which no later news undoes; false then.
  bool move_to(ServiceState next, Instant lost_at = {});

  const std::shared_ptr<SensorMetrics> metrics_;
  mutable std::mutex mutex_;
  ServiceState state_ = ServiceState::connecting;
  Instant lost_at_;
  // Whether the last listing, at start or since, succeeded; none before the first one.
  std::optional<bool> listing_ok_;
  LeaseRole role_ = LeaseRole::none;
  std::string shard_;
  std::optional<std::string> count_refusal_;
  std::function<void()> observer_;
};

}  // namespace ondrel
