#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

// A min-heap of due times over small integer handles, each of which knows its place in it:
// a handle's due time changes, or the handle leaves, in O(log n). A removal therefore leaves
// nothing behind to be skipped or swept away later, and no call ever rebuilds the whole heap.
namespace ondrel {

class DueHeap {
 public:
  using Handle = std::uint32_t;

  // Ordered by due second, then by sequence (the order of queueing).
  struct Item {
    std::int64_t due = 0;
    std::uint64_t sequence = 0;
    Handle handle = 0;
  };

  bool empty() const noexcept { return items_.empty(); }
  std::size_t size() const noexcept { return items_.size(); }
  // The earliest item; only for a heap that is not empty.
  const Item& top() const noexcept { return items_.front(); }

  // Queues the item's handle, or moves it to its new place when it is queued already.
  void put(const Item& item);
  // Takes the handle out; one that is not queued is left alone.
  void erase(Handle handle);

 private:
  static constexpr std::uint32_t kAbsent = std::numeric_limits<std::uint32_t>::max();

  void sift_up(std::size_t at);
  void sift_down(std::size_t at);
  void place(std::size_t at, const Item& item);

  std::vector<Item> items_;
  // Each handle's index in items_, kAbsent when it is not queued.
  std::vector<std::uint32_t> positions_;
};

}  // namespace ondrel
