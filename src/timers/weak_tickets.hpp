#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include "platform/http/ticket.hpp"

// The tickets of one job's creations under way, held weakly, in 16 bytes where a vector takes
// 24: every timer's gate keeps one, and those 8 bytes put a million timers' states in the
// allocator's next size class. The array is kept once grown, so a job's steady rhythm of
// tracking and forgetting a creation allocates nothing.
namespace ondrel {

class WeakTickets {
 public:
  using Weak = std::weak_ptr<http::Ticket>;

  WeakTickets() = default;
  WeakTickets(WeakTickets&& other) noexcept { swap(other); }
  WeakTickets& operator=(WeakTickets&& other) noexcept {
    WeakTickets taken(std::move(other));
    swap(taken);
    return *this;
  }
  WeakTickets(const WeakTickets&) = delete;
  WeakTickets& operator=(const WeakTickets&) = delete;
  ~WeakTickets() = default;

  void push_back(Weak ticket) {
    if (size_ == capacity_) {
      grow();
    }
    items_[size_++] = std::move(ticket);
  }

  // Drops the tickets for which `drop` holds, keeping the others in order.
  template <typename Predicate>
  void erase_if(Predicate drop) {
    Weak* kept_end = std::remove_if(begin(), end(), drop);
    for (Weak* left = kept_end; left != end(); ++left) {
      left->reset();
    }
    size_ = static_cast<std::uint32_t>(kept_end - begin());
  }

  Weak* begin() noexcept { return items_.get(); }
  Weak* end() noexcept { return items_.get() + size_; }
  std::uint32_t size() const noexcept { return size_; }

  void swap(WeakTickets& other) noexcept {
    std::swap(items_, other.items_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  void grow() {
    const std::uint32_t capacity = capacity_ == 0 ? 1 : capacity_ * 2;
    auto items = std::make_unique<Weak[]>(capacity);
    std::move(begin(), end(), items.get());
    items_ = std::move(items);
    capacity_ = capacity;
  }

  std::unique_ptr<Weak[]> items_;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
};

}  // namespace ondrel
