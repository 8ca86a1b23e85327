#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "platform/http/message.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/scheduler/scheduler.hpp"
#include "timers/manager.hpp"

// The service's timer path, wired as the service wires it: the runtime with one worker per
// core, the HTTP engine with its defaults, an API client over it and the timer manager over a
// scheduler on the workers. The scheduler's handle is kept, so the benchmark can ask when a
// timer is due without reaching into the manager.
namespace timerbench {

class SensorParts {
 public:
  // Throws when a part cannot be built.
  explicit SensorParts(const std::string& api_url);
  // Shuts the timers down, then the engine, then the runtime, in the service's order.
  ~SensorParts();
  SensorParts(const SensorParts&) = delete;
  SensorParts& operator=(const SensorParts&) = delete;

  ondrel::Runtime& runtime() { return *runtime_; }
  ondrel::TimerManager& manager() { return *manager_; }
  ondrel::ApiClient& api_client() { return *api_client_; }
  unsigned http_loops() const { return engine_->handles(); }

  template <typename T>
  T block_on(asio::awaitable<T> flow) {
    return runtime_->block_on(std::move(flow));
  }

  // Starts interval timers of `period_seconds` for the rules first_rule .. first_rule+count-1,
  // one after another as the rule listener does; throws on a refusal.
  void start_interval_timers(std::int64_t first_rule, std::int64_t count,
                             std::uint64_t period_seconds);
  void stop_timers(std::int64_t first_rule, std::int64_t count);

  // The next due second of each of those rules' timers, in rule order.
  std::vector<std::int64_t> next_due_seconds(std::int64_t first_rule, std::int64_t count) const;

  // Tears the parts down on a thread of its own and waits for that at most `limit`; true when
  // it finished. Otherwise the thread keeps the parts and goes on, and the process may end
  // without waiting for it.
  static bool shut_down_within(std::unique_ptr<SensorParts> parts, std::chrono::seconds limit);

 private:
  std::unique_ptr<ondrel::Runtime> runtime_;
  std::shared_ptr<ondrel::http::Engine> engine_;
  std::shared_ptr<ondrel::ApiClient> api_client_;
  std::unique_ptr<ondrel::SchedulerHandle> scheduler_;
  std::shared_ptr<ondrel::TimerManager> manager_;
};

}  // namespace timerbench
