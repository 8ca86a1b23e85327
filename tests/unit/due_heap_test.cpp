#include "platform/scheduler/due_heap.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <tuple>
#include <unordered_map>

namespace ondrel {
namespace {

using Key = std::tuple<std::int64_t, std::uint64_t, DueHeap::Handle>;

Key key_of(const DueHeap::Item& item) {
  return {item.due, item.sequence, item.handle};
}

// Random puts (new and moved handles), erases (queued or not) and pops against an ordered set:
// the top is always the set's first element, and the sizes agree. Few due seconds, so that
// ties fall to the sequence.
TEST(DueHeap, AgreesWithAnOrderedSetUnderRandomChanges) {
  std::mt19937 random(7);
  auto below = [&](int bound) { return std::uniform_int_distribution(0, bound - 1)(random); };
  DueHeap heap;
  std::set<Key> model;
  std::unordered_map<DueHeap::Handle, Key> queued;
  std::uint64_t sequence = 0;
  for (int step = 0; step < 200'000; ++step) {
    const auto handle = static_cast<DueHeap::Handle>(below(500));
    const int action = below(10);
    if (action < 6) {
      const DueHeap::Item item{.due = below(50), .sequence = sequence++, .handle = handle};
      heap.put(item);
      if (const auto old = queued.find(handle); old != queued.end()) {
        model.erase(old->second);
      }
      model.insert(key_of(item));
      queued[handle] = key_of(item);
    } else if (action < 9) {
      heap.erase(handle);
      if (const auto old = queued.find(handle); old != queued.end()) {
        model.erase(old->second);
        queued.erase(old);
      }
    } else if (!heap.empty()) {
      const DueHeap::Handle top = heap.top().handle;
      heap.erase(top);
      model.erase(queued.at(top));
      queued.erase(top);
    }
    ASSERT_EQ(heap.size(), model.size()) << "step " << step;
    if (!model.empty()) {
      ASSERT_EQ(key_of(heap.top()), *model.begin()) << "step " << step;
    }
  }
}

}  // namespace
}  // namespace ondrel
