#include "event_keys.hpp"

namespace standin {

EventKeys::Claim EventKeys::claim(std::string_view key, std::atomic<std::int64_t>& next_id) {
  std::lock_guard lock(mutex_);
  // Under the lock, so two requests with one new key cannot both take an identifier.
  const auto [entry, inserted] = first_event_.try_emplace(std::string(key), 0);
  if (!inserted) {
    repeats_.fetch_add(1, std::memory_order_relaxed);
    return {.event_id = entry->second, .repeat = true};
  }
  entry->second = next_id++;
  return {.event_id = entry->second, .repeat = false};
}

bool EventKeys::known(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return first_event_.contains(std::string(key));
}

std::size_t EventKeys::size() const {
  std::lock_guard lock(mutex_);
  return first_event_.size();
}

}  // namespace standin
