// The heap that reading one rule listing takes at its peak, and the time it takes, for answers
// of a chosen size: full rule records as platforms list them, small ones, and shapes built
// from the smallest values JSON has, which give the worst cost per byte. Each is read as the
// API client reads it (rule by rule, building only what a rule keeps) and, beside it, as one
// whole document. Counts every allocation through a replaced global operator new.
#include <fmt/format.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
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

// A rule as platforms list it, about 630 bytes: the three members the sensor reads among
// names, texts with escapes, nested criteria and action, tags and nulls.
std::string full_record(std::size_t i) {
  static constexpr const char* kUnits[] = {"seconds", "minutes", "hours"};
  return fmt::format(
      R"({{"id":{0},"ref":"ops.interval_rule_{0}","name":"interval_rule_{0}","pack":"ops",)"
      R"("description":"Fires every {1} {2} and posts the tick to the \"ops\" channel \u2014 )"
      R"(see runbook 7.","enabled":{3},)"
      R"("trigger":{{"type":"core.intervaltimer","ref":"core.{0:x}","parameters":{{}}}},)"
      R"("trigger_params":{{"unit":"{2}","interval":{1}}},)"
      R"("criteria":{{"trigger.execution_count":{{"type":"gt","pattern":0}}}},)"
      R"("action":{{"ref":"core.local","parameters":{{"cmd":"echo \"tick\"",)"
      R"("timeout":60,"env":["A=1","B=2"],"backoff":1.5e0}}}},)"
      R"("tags":[{{"name":"team","value":"ops"}}],)"
      R"("context":{{"user":"admin","created_at":"2026-03-01T12:00:00Z"}},)"
      R"("metadata_file":null}})",
      i, 5 + i % 55, kUnits[i % 3], i % 10 != 0 ? "true" : "false");
}

struct Shape {
  const char* name;
  std::function<std::string(std::size_t)> build;
};

const Shape kShapes[] = {
    {"full rule records (about 630 bytes each)",
     [](std::size_t size) { return repeated(R"({"data":[)", full_record, "]}", size); }},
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
    {"data an array of 0 (refused at the first)",
     [](std::size_t size) {
       return repeated(R"({"data":[)", [](std::size_t) { return std::string("0"); }, "]}", size);
     }},
};

// The same listing read as one whole document, as every answer was read before.
ondrel::Result<std::vector<ondrel::Rule>> read_whole(const std::string& body) {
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

struct Measured {
  std::string outcome;
  double peak_mib;
  double seconds;
};

// Peak heap beyond what was live before, the rules read included, and the time to read.
Measured measure(const std::string& body,
                 ondrel::Result<std::vector<ondrel::Rule>> (*reader)(const std::string&)) {
  const std::size_t before = live_bytes.load();
  peak_bytes.store(before);
  const auto start = std::chrono::steady_clock::now();
  std::string outcome;
  double seconds = 0;
  {
    const auto rules = reader(body);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    outcome = rules ? fmt::format("{} rules", rules->size()) : "refused";
  }
  return {outcome, static_cast<double>(peak_bytes.load() - before) / (1 << 20), seconds};
}

void print_row(long index, const Shape& shape, const std::string& body) {
  const double megabytes = static_cast<double>(body.size()) / 1e6;
  const Measured streamed = measure(body, ondrel::read_rules_response);
  const Measured whole = measure(body, read_whole);
  fmt::print("{:<2} {:<42} {:>13} {:>9.1f} {:>8.2f} {:>8.0f} {:>13} {:>9.1f} {:>8.2f} {:>8.0f}\n",
             index, shape.name, streamed.outcome, streamed.peak_mib, streamed.peak_mib / megabytes,
             streamed.seconds * 1e3, whole.outcome, whole.peak_mib, whole.peak_mib / megabytes,
             whole.seconds * 1e3);
}

void print_table(std::size_t size, long only) {
  fmt::print("\nanswers of {} bytes ({:.1f} MB); peak heap while reading, the body not counted\n",
             size, static_cast<double>(size) / 1e6);
  fmt::print("{:<2} {:<42} {:>13} {:>9} {:>8} {:>8} {:>13} {:>9} {:>8} {:>8}\n", "", "",
             "rule by rule", "", "", "", "whole doc.", "", "", "");
  fmt::print("{:<2} {:<42} {:>13} {:>9} {:>8} {:>8} {:>13} {:>9} {:>8} {:>8}\n", "#", "shape",
             "result", "peak MiB", "MiB/MB", "ms", "result", "peak MiB", "MiB/MB", "ms");
  for (long index = 0; index < static_cast<long>(std::size(kShapes)); ++index) {
    if (only < 0 || index == only) {
      print_row(index, kShapes[index], kShapes[index].build(size));
    }
  }
}

}  // namespace

// Arguments: the answer size in bytes (default: the other answers' limit, 6 MiB, and 60 MiB,
// about 100,000 full rule records) and, to measure one shape alone (e.g. under
// /usr/bin/time -v), its number in the table.
int main(int argc, char** argv) {
  const long only = argc > 2 ? std::strtol(argv[2], nullptr, 10) : -1;
  if (argc > 1) {
    print_table(std::strtoull(argv[1], nullptr, 10), only);
    return 0;
  }
  fmt::print("listing limits: {} bytes of body, {} bytes kept once read\n",
             ondrel::MAX_LISTING_BYTES, ondrel::MAX_LISTING_KEPT_BYTES);
  print_table(ondrel::MAX_ANSWER_BYTES, only);
  print_table(std::size_t(60) << 20, only);
}
