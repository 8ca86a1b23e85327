/*
 * Keeps the items in a vector laid out as a binary heap, with a second table giving each handle's
 * index in it. Putting or erasing changes one slot and then sifts the item there up or down until
 * the order holds again. Moves go through place(), which writes both tables together, so a
 * handle's index stays right throughout a sift.
 */
#include "platform/scheduler/due_heap.hpp"

#include <utility>

namespace ondrel {
namespace {

bool earlier(const DueHeap::Item& a, const DueHeap::Item& b) {
  return std::pair(a.due, a.sequence) < std::pair(b.due, b.sequence);
}

}  // namespace

void DueHeap::put(const Item& item) {
  if (item.handle >= positions_.size()) {
    positions_.resize(std::size_t{item.handle} + 1, kAbsent);
  }
  const std::uint32_t at = positions_[item.handle];
  if (at == kAbsent) {
    items_.push_back(item);
    place(items_.size() - 1, item);
    sift_up(items_.size() - 1);
    return;
  }
  // Compared before place() overwrites the old item, as the direction depends on both.
  const bool moves_up = earlier(item, items_[at]);
  place(at, item);
  if (moves_up) {
    sift_up(at);
  } else {
    sift_down(at);
  }
}

void DueHeap::erase(Handle handle) {
  if (handle >= positions_.size() || positions_[handle] == kAbsent) {
    return;
  }
  const std::size_t at = positions_[handle];
  positions_[handle] = kAbsent;
  const Item last = items_.back();
  items_.pop_back();
  // The erased item was the last one, so no hole is left to fill.
  if (at == items_.size()) {
    return;
  }
  place(at, last);
  // The last item may come from another branch and be earlier than the hole's parent, so both
  // directions are tried; sift_up may have moved it, hence the lookup for sift_down.
  sift_up(at);
  sift_down(positions_[last.handle]);
}

void DueHeap::sift_up(std::size_t at) {
  const Item moving = items_[at];
  while (at > 0) {
    const std::size_t parent = (at - 1) / 2;
    if (!earlier(moving, items_[parent])) {
      break;
    }
    place(at, items_[parent]);
    at = parent;
  }
  place(at, moving);
}

void DueHeap::sift_down(std::size_t at) {
  const Item moving = items_[at];
  const std::size_t count = items_.size();
  while (true) {
    std::size_t child = 2 * at + 1;
    if (child >= count) {
      break;
    }
    if (child + 1 < count && earlier(items_[child + 1], items_[child])) {
      ++child;
    }
    if (!earlier(items_[child], moving)) {
      break;
    }
    place(at, items_[child]);
    at = child;
  }
  place(at, moving);
}

void DueHeap::place(std::size_t at, const Item& item) {
  items_[at] = item;
  positions_[item.handle] = static_cast<std::uint32_t>(at);
}

}  // namespace ondrel
