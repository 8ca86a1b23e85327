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

  struct Readiness {
    bool ready = false;
    // One line: "consuming" when ready, otherwise why not.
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
  std::function<void()> observer_;
};

}  // namespace ondrel
