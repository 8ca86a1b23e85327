#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_checks.hpp"
#include "platform/json/read.hpp"
#include "platform/json/stream.hpp"
#include "rules/records.hpp"

namespace {

using ondrel::Result;
using ondrel::Rule;
namespace json = ondrel::json;

// The listing as the API client reads it, one rule at a time, and the same envelope read from
// the whole document.
Result<std::vector<Rule>> read_envelope_streamed(std::string_view text) {
  std::vector<Rule> rules;
  Result<void> read = json::read_stream(text, {}, [&](json::Cursor& cursor) {
    return json::read_record(cursor, "struct ApiResponse",
                             {json::cursor_field("data", rules, ondrel::read_rule_list_from)});
  });
  if (!read) {
    return std::unexpected(read.error());
  }
  return rules;
}

Result<std::vector<Rule>> read_envelope_whole(std::string_view text) {
  std::vector<Rule> rules;
  Result<void> read = json::read_text(text, [&](const json::Node& root) {
    return json::read_record(root, "struct ApiResponse",
                             {json::field("data", rules, ondrel::read_rule_list_node)});
  });
  if (!read) {
    return std::unexpected(read.error());
  }
  return rules;
}

// Both readings take the same texts and give the same rules. Their errors may differ, as the
// streamed one reports the first fault in text order, but each is one line with a position.
void require_agreement(const Result<std::vector<Rule>>& streamed,
                       const Result<std::vector<Rule>>& whole) {
  if (streamed.has_value() != whole.has_value()) {
    std::abort();
  }
  if (streamed) {
    if (*streamed != *whole) {
      std::abort();
    }
    return;
  }
  for (const ondrel::Error* error : {&streamed.error(), &whole.error()}) {
    ondrel::fuzz::require_one_line(error->message());
    ondrel::fuzz::require_position(error->message());
  }
}

}  // namespace

// The rule listing is the body of an HTTP response, so any bytes may arrive. Beyond not
// failing, the strict parser must accept nothing that a general JSON reader refuses, what it
// accepts must read back the same after being written out, and reading rule by rule must
// agree with reading the whole document, both for a bare list and inside the envelope.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  require_agreement(ondrel::read_rule_list(text),
                    json::read_text(text, ondrel::read_rule_list_node));
  const std::string envelope = "{\"data\": " + std::string(text) + "}";
  require_agreement(read_envelope_streamed(envelope), read_envelope_whole(envelope));
  require_agreement(read_envelope_streamed(text), read_envelope_whole(text));

  const auto value = json::parse_value(text);
  if (!value) {
    ondrel::fuzz::require_position(value.error().message());
    return 0;
  }
  if (!nlohmann::json::accept(text)) {
    std::abort();
  }
  const auto again = json::parse_value(value->dump());
  if (!again || *again != *value) {
    std::abort();
  }
  return 0;
}
