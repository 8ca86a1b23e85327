#pragma once

// The rule records (rules/): what the API's listing and the broker's lifecycle messages say
// about rules. Both api/ and lifecycle/ read them, so they stand below both.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/cursor.hpp"
#include "platform/json/read.hpp"
#include "platform/runtime/time.hpp"

// The two ways the sensor learns about rules: the rule records of the API's rule listing and
// the lifecycle messages the platform publishes on the broker. Readers are strict about the
// fields they know (kinds checked, required ones present, no partial records) and skip every
// member they do not know.
namespace ondrel {

// One rule as the API lists it, reduced to what a timer needs.
struct Rule {
  std::int64_t id = 0;
  json::Value trigger_params;  // any JSON value, null included; passed on unchanged
  bool enabled = false;

  bool operator==(const Rule&) const = default;
};

// Reads one rule from an object {"id", "trigger_params", "enabled"} (a repeated one of these
// is an error) or from an array of the three values in that order.
Result<Rule> read_rule(const json::Node& node);

// The same from a cursor at the rule: of an object only those three members are built, so the
// rest of a full record (name, description, criteria, action, ...) costs nothing to keep.
Result<Rule> read_rule_from(json::Cursor& cursor);

// Reads a JSON array of rules, keeping their order, one rule at a time. Errors end with the
// position in the text.
Result<std::vector<Rule>> read_rule_list(std::string_view text);

// The same from a cursor in a larger text, so that positions count from the start of the
// whole text. The API client reads {"data": [...]} like this:
//
//   std::vector<Rule> rules;
//   auto read = json::read_stream(body, limits, [&](json::Cursor& cursor) {
//     return json::read_record(cursor, "struct ApiResponse",
//                              {json::cursor_field("data", rules, read_rule_list_from)});
//   });
Result<std::vector<Rule>> read_rule_list_from(json::Cursor& cursor);

// The same on a node of a document already parsed whole.
Result<std::vector<Rule>> read_rule_list_node(const json::Node& node);

struct RuleCreated {
  std::int64_t rule_id = 0;
  std::string rule_ref;
  std::string trigger_type;
  std::optional<json::Value> trigger_params;  // absent or null on the wire: empty
  bool enabled = false;
  Instant timestamp;

  bool operator==(const RuleCreated&) const = default;
};

struct RuleEnabled {
  std::int64_t rule_id = 0;
  std::string rule_ref;
  std::string trigger_type;
  std::optional<json::Value> trigger_params;
  Instant timestamp;

  bool operator==(const RuleEnabled&) const = default;
};

struct RuleDisabled {
  std::int64_t rule_id = 0;
  std::string rule_ref;
  std::string trigger_type;
  Instant timestamp;

  bool operator==(const RuleDisabled&) const = default;
};

struct RuleDeleted {
  std::int64_t rule_id = 0;
  std::string rule_ref;
  std::string trigger_type;
  Instant timestamp;

  bool operator==(const RuleDeleted&) const = default;
};

// A rule lifecycle message, tagged on the wire by its "event_type" member (anywhere in the
// object), or by the first element of the array form.
using RuleLifecycleEvent = std::variant<RuleCreated, RuleEnabled, RuleDisabled, RuleDeleted>;

// Reads a message body already parsed with `json::parse_value`; errors carry no position.
Result<RuleLifecycleEvent> read_lifecycle_event(const json::Value& value);

const std::string& trigger_type(const RuleLifecycleEvent& event);
std::int64_t rule_id(const RuleLifecycleEvent& event);

}  // namespace ondrel
