#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

// The events a timer created, as the stand-in's record shows them arriving.
namespace timerbench {

struct ArrivedEvent {
  std::int64_t rule = 0;          // N of the payload's "trigger_instance_id" "rule_N"
  std::uint64_t count = 0;        // the payload's "execution_count"
  double arrived_at = 0;          // Unix seconds, once the whole request was in
  std::int64_t fired_second = 0;  // the payload's "fired_at", cut to the whole second
};

// The record from byte `start` on, opened before the load so that reading it needs no
// descriptor then.
class RecordReader {
 public:
  explicit RecordReader(const std::string& record_path, std::uintmax_t start = 0);

  // Every event creation in the record so far that names a rule; others (bursts) are left
  // out.
  std::vector<ArrivedEvent> read_events();

 private:
  std::ifstream record_;
};

// Waits until the record has not grown for `quiet`, at most `limit` in all: the requests
// still in flight have then arrived or are not coming.
void wait_for_quiet_record(const std::string& record_path, std::chrono::milliseconds quiet,
                           std::chrono::seconds limit);

}  // namespace timerbench
