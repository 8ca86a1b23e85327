#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "fuzz_checks.hpp"
#include "platform/json/read.hpp"
#include "rules/records.hpp"

// The rule listing is the body of an HTTP response, so any bytes may arrive. Beyond not
// failing, the strict parser must accept nothing that a general JSON reader refuses, and what
// it accepts must read back the same after being written out.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto rules = ondrel::read_rule_list(text);
  if (!rules) {
    ondrel::fuzz::require_one_line(rules.error().message());
    ondrel::fuzz::require_position(rules.error().message());
  }
  const auto value = ondrel::json::parse_value(text);
  if (!value) {
    ondrel::fuzz::require_position(value.error().message());
    return 0;
  }
  if (!nlohmann::json::accept(text)) {
    std::abort();
  }
  const auto again = ondrel::json::parse_value(value->dump());
  if (!again || *again != *value) {
    std::abort();
  }
  return 0;
}
