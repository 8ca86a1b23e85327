#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

// What a platform that honours Idempotency-Key remembers: the event each key created first,
// so a repeated key is answered with that event instead of a new one.
namespace standin {

class EventKeys {
 public:
  struct Claim {
    std::int64_t event_id = 0;
    bool repeat = false;  // the key had created an event before
  };

  // The event of `key`: the one it created before (counted as a repeat), or a new identifier
  // from `next_id`, remembered for the key. Safe from any thread.
  Claim claim(std::string_view key, std::atomic<std::int64_t>& next_id);
  // Whether the key has created an event, without claiming anything.
  bool known(std::string_view key) const;

  std::uint64_t repeats() const noexcept { return repeats_.load(std::memory_order_relaxed); }
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::int64_t> first_event_;
  std::atomic<std::uint64_t> repeats_ = 0;
};

}  // namespace standin
