#include "platform/json/write.hpp"

#include <exception>
#include <utility>
#include <vector>

namespace ondrel::json {
namespace {

// Walks with a stack of its own, so a hostile depth cannot exhaust the thread's.
bool deeper_than(const Value& root, std::size_t limit) {
  std::vector<std::pair<const Value*, std::size_t>> pending{{&root, 1}};
  while (!pending.empty()) {
    const auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->is_structured()) {
      continue;
    }
    if (depth > limit) {
      return true;
    }
    for (const Value& child : *value) {
      pending.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

}  // namespace

Result<std::string> write_compact(const Value& value) {
  try {
    if (deeper_than(value, MAX_WRITTEN_DEPTH)) {
      return fail("value nests too deeply to be written");
    }
    return value.dump();
  } catch (const std::exception& e) {
    // dump() throws on a string that is not valid UTF-8.
    return fail(e.what());
  }
}

std::string compact_json(const Value& value) {
  return write_compact(value).value_or("<invalid>");
}

}  // namespace ondrel::json
