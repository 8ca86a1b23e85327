// The heap that reading one rule listing takes at its peak, for answers of a chosen size built
// from the smallest values JSON has: the cost per byte that bounds the largest answer the API
// client accepts. Counts every allocation through a replaced global operator new.
#include <fmt/format.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "api/records.hpp"
#include "platform/json/read.hpp"
#include "rules/records.hpp"

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

// What an allocation takes from the heap: its usable size and glibc's size word.
std::size_t chunk_size(void* memory) {
  return malloc_usable_size(memory) + sizeof(std::size_t);
}

void* counted_allocation(std::size_t size) {
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) {
    throw std::bad_alloc();
  }
  const std::size_t now = live_bytes += chunk_size(memory);
  std::size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return memory;
}

void counted_release(void* memory) {
  if (memory != nullptr) {
    live_bytes -= chunk_size(memory);
    std::free(memory);
  }
}

}  // namespace

void* operator new(std::size_t size) {
  return counted_allocation(size);
}
void* operator new[](std::size_t size) {
  return counted_allocation(size);
}
void operator delete(void* memory) noexcept {
  counted_release(memory);
}
void operator delete[](void* memory) noexcept {
  counted_release(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  counted_release(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  counted_release(memory);
}

namespace {

// Repeats `item` (joined by commas) between `head` and `tail` until the text is `size` bytes.
std::string repeated(std::string_view head, const std::function<std::string(std::size_t)>& item,
                     std::string_view tail, std::size_t size) {
  std::string text(head);
  text.reserve(size + 64);
  for (std::size_t i = 0; text.size() + tail.size() < size; ++i) {
    if (i > 0) {
      text.push_back(',');
    }
    text.append(item(i));
  }
  text.append(tail);
  return text;
}

struct Shape {
  const char* name;
  std::function<std::string(std::size_t)> build;
};

const Shape kShapes[] = {
    {"rules with small parameters",
     [](std::size_t size) {
       return repeated(R"({"data":[)",
                       [](std::size_t i) {
                         return fmt::format(
                             R"({{"id":{},"trigger_params":{{"unit":"seconds","interval":5}},)"
                             R"("enabled":true}})",
                             i);
                       },
                       "]}", size);
     }},
    {"one rule, parameters an array of 0",
     [](std::size_t size) {
       return repeated(R"({"data":[{"id":1,"enabled":true,"trigger_params":[)",
                       [](std::size_t) { return std::string("0"); }, "]}]}", size);
     }},
    {"one rule, parameters an array of []",
     [](std::size_t size) {
       return repeated(R"({"data":[{"id":1,"enabled":true,"trigger_params":[)",
                       [](std::size_t) { return std::string("[]"); }, "]}]}", size);
     }},
    {"one rule, parameters an array of {}",
     [](std::size_t size) {
       return repeated(R"({"data":[{"id":1,"enabled":true,"trigger_params":[)",
                       [](std::size_t) { return std::string("{}"); }, "]}]}", size);
     }},
    {"one rule, parameters an object of short members",
     [](std::size_t size) {
       return repeated(R"({"data":[{"id":1,"enabled":true,"trigger_params":{)",
                       [](std::size_t i) { return fmt::format(R"("{:x}":0)", i); }, "}}]}", size);
     }},
    {"data an array of 0 (refused after parsing)",
     [](std::size_t size) {
       return repeated(R"({"data":[)", [](std::size_t) { return std::string("0"); }, "]}", size);
     }},
};

// What read_rules_response does behind its size check, so larger answers can be measured too.
ondrel::Result<std::vector<ondrel::Rule>> read_listing(const std::string& body) {
  namespace json = ondrel::json;
  std::vector<ondrel::Rule> rules;
  ondrel::Result<void> read = json::read_text(body, [&](const json::Node& root) {
    return json::read_record(root, "struct ApiResponse",
                             {json::field("data", rules, ondrel::read_rule_list_node)});
  });
  if (!read) {
    return std::unexpected(std::move(read.error()));
  }
  return rules;
}

}  // namespace

// Arguments: the answer size in bytes (default: the largest the client accepts) and, to
// measure one shape alone (e.g. under /usr/bin/time -v), its number in the table.
int main(int argc, char** argv) {
  const std::size_t size =
      argc > 1 ? std::strtoull(argv[1], nullptr, 10) : ondrel::MAX_ANSWER_BYTES;
  const long only = argc > 2 ? std::strtol(argv[2], nullptr, 10) : -1;
  fmt::print("answers of {} bytes ({:.1f} MiB); peak heap while reading, the body not counted\n",
             size, static_cast<double>(size) / (1 << 20));
  fmt::print("{:<3} {:<48} {:>12} {:>10} {:>8}\n", "#", "shape", "result", "peak MiB", "x size");
  for (long index = 0; index < static_cast<long>(std::size(kShapes)); ++index) {
    if (only >= 0 && index != only) {
      continue;
    }
    const std::string body = kShapes[index].build(size);
    const std::size_t before = live_bytes.load();
    peak_bytes.store(before);
    std::string outcome;
    {
      const auto rules = read_listing(body);
      outcome = rules ? fmt::format("{} rules", rules->size()) : "refused";
    }
    const double peak = static_cast<double>(peak_bytes.load() - before);
    fmt::print("{:<3} {:<48} {:>12} {:>10.1f} {:>8.1f}\n", index, kShapes[index].name, outcome,
               peak / (1 << 20), peak / static_cast<double>(body.size()));
  }
}
