#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_checks.hpp"
#include "platform/json/read.hpp"
#include "rules/records.hpp"

// A broker message body goes through the same two steps as in the listener: parse, then read
// the event from the parsed value (whose errors carry no position).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = ondrel::json::parse_value(text);
  if (!value) {
    ondrel::fuzz::require_one_line(value.error().message());
    ondrel::fuzz::require_position(value.error().message());
    return 0;
  }
  const auto event = ondrel::read_lifecycle_event(*value);
  if (!event) {
    // Not held to one line: an unknown tag is quoted as received, line breaks included, and
    // the log escapes it.
    if (event.error().message().empty()) {
      std::abort();
    }
    return 0;
  }
  // What the listener reads must not depend on the text form the value came in.
  const auto again = ondrel::read_lifecycle_event(*ondrel::json::parse_value(value->dump()));
  if (!again || *again != *event) {
    std::abort();
  }
  return 0;
}
