/*
 * Turns JSON into rule records and lifecycle events by binding a list of fields to the members of
 * a local object and handing that list to the JSON reader. Rules are read either from a parsed
 * node or from a cursor moving through the text, and both ways share one field list. For an event
 * the tag is found first; it selects a row of a table, and that row's reader fills the matching
 * struct. A failed read returns the error and drops the local object, so callers do not receive a
 * half-filled record.
 */
#include "rules/records.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "platform/json/stream.hpp"

namespace ondrel {
namespace {

constexpr std::string_view kEventName = "internally tagged enum RuleLifecycleEvent";
constexpr std::string_view kTagName = "event_type";
// Text for the error message only; matching uses kAlternatives, so a new event type has to be
// added in both places.
constexpr std::string_view kVariants =
    "one of `RuleCreated`, `RuleEnabled`, `RuleDisabled`, `RuleDeleted`";

// The kind is checked before the text is parsed, so a number or null is reported as a wrong type
// and a malformed string with the date parser's own message. Both errors are tied to this node.
Result<Instant> read_timestamp(const json::Node& node) {
  if (node.kind() != json::Node::Kind::String) {
    return std::unexpected(json::error_at(
        node,
        json::invalid_type(json::describe(node), "an RFC 3339 formatted date and time string")));
  }
  auto instant = parse_rfc3339(node.string());
  if (!instant) {
    return std::unexpected(json::error_at(node, instant.error().message()));
  }
  return *instant;
}

// Passing read_timestamp gives the four events one rule for what a valid time is.
json::Field timestamp_field(Instant& target) {
  return json::field("timestamp", target, read_timestamp);
}

// The declared fields of each alternative, in their array-form order.
std::vector<json::Field> fields_of(RuleCreated& event) {
  // The order is part of the wire format. In the array form the tag is at index 0, so rule_id is
  // taken from index 1 and timestamp from index 6.
  return {json::field("rule_id", event.rule_id),
          json::field("rule_ref", event.rule_ref),
          json::field("trigger_type", event.trigger_type),
          json::field("trigger_params", event.trigger_params),
          json::field("enabled", event.enabled),
          timestamp_field(event.timestamp)};
}

std::vector<json::Field> fields_of(RuleEnabled& event) {
  // There is no `enabled` value here, so in the array form timestamp is at index 5.
  return {json::field("rule_id", event.rule_id), json::field("rule_ref", event.rule_ref),
          json::field("trigger_type", event.trigger_type),
          json::field("trigger_params", event.trigger_params), timestamp_field(event.timestamp)};
}

std::vector<json::Field> fields_of(RuleDisabled& event) {
  // Without trigger_params, timestamp moves up to index 4 of the array form.
  return {json::field("rule_id", event.rule_id), json::field("rule_ref", event.rule_ref),
          json::field("trigger_type", event.trigger_type), timestamp_field(event.timestamp)};
}

std::vector<json::Field> fields_of(RuleDeleted& event) {
  return {json::field("rule_id", event.rule_id), json::field("rule_ref", event.rule_ref),
          json::field("trigger_type", event.trigger_type), timestamp_field(event.timestamp)};
}

// Reads the fields of one alternative: the members of the object (the tag among them is
// skipped as unknown), or the array elements after the tag.
template <typename Event>
Result<RuleLifecycleEvent> read_alternative(const json::Node& node, std::string_view name) {
  Event event;
  // The fields are bound to members of `event`, so it must stay where it is until the read has
  // finished; it is moved into the variant only after success.
  const std::vector<json::Field> fields = fields_of(event);
  Result<void> read;
  if (node.kind() == json::Node::Kind::Object) {
    read = json::read_record_members(node, fields);
  } else {
    // The 1 steps over the tag. The name is used only to describe the variant in errors.
    read = json::read_record_items(
        node, 1, fmt::format("struct variant RuleLifecycleEvent::{}", name), fields);
  }
  if (!read) {
    return std::unexpected(std::move(read.error()));
  }
  return RuleLifecycleEvent(std::move(event));
}

// One row of the tag table. The reader is told its name because the template knows the event's
// type but not its spelling on the wire.
struct Alternative {
  std::string_view name;
  Result<RuleLifecycleEvent> (*read)(const json::Node&, std::string_view);
};

constexpr std::array<Alternative, 4> kAlternatives = {{
    {"RuleCreated", read_alternative<RuleCreated>},
    {"RuleEnabled", read_alternative<RuleEnabled>},
    {"RuleDisabled", read_alternative<RuleDisabled>},
    {"RuleDeleted", read_alternative<RuleDeleted>},
}};

// The node holding the tag: the "event_type" member, or the first element of the array form.
std::optional<json::Node> find_tag(const json::Node& node) {
  // The loop returns on its first pass, so only element 0 is looked at. An empty array falls
  // through and is reported as a missing tag.
  if (node.kind() == json::Node::Kind::Array) {
    for (const json::Node item : node.items()) {
      return item;
    }
    return std::nullopt;
  }
  // The scan stops at the first member with the tag's name, wherever it stands in the object.
  for (const json::Member member : node.members()) {
    if (member.name == kTagName) {
      return member.value;
    }
  }
  return std::nullopt;
}

// Checks run from the outside in: the shape of the message, the presence of the tag, its kind,
// then its value. The whole node is passed on, since the alternative's fields lie beside the tag.
Result<RuleLifecycleEvent> read_event_node(const json::Node& node) {
  if (node.kind() != json::Node::Kind::Object && node.kind() != json::Node::Kind::Array) {
    return std::unexpected(
        json::error_at(node, json::invalid_type(json::describe(node), kEventName)));
  }
  const std::optional<json::Node> tag = find_tag(node);
  if (!tag) {
    return std::unexpected(json::error_at(node, json::missing_field(kTagName)));
  }
  if (tag->kind() != json::Node::Kind::String) {
    return std::unexpected(
        json::error_at(*tag, json::invalid_type(json::describe(*tag), "variant identifier")));
  }
  for (const Alternative& alternative : kAlternatives) {
    // The match is exact, including case: "ruleCreated" is an unknown variant.
    if (alternative.name == tag->string()) {
      return alternative.read(node, alternative.name);
    }
  }
  return std::unexpected(json::error_at(*tag, json::unknown_variant(tag->string(), kVariants)));
}

constexpr std::string_view kRuleName = "struct Rule";

// What the sensor reads of a rule record, in the array form's order; a listing carries more.
std::array<json::Field, 3> rule_fields(Rule& rule) {
  return {json::field("id", rule.id), json::field("trigger_params", rule.trigger_params),
          json::field("enabled", rule.enabled)};
}

}  // namespace

Result<Rule> read_rule(const json::Node& node) {
  Rule rule;
  // The field list refers to `rule`, which is returned only once the read has succeeded.
  const auto read = json::read_record(node, kRuleName, rule_fields(rule));
  if (!read) {
    return std::unexpected(read.error());
  }
  return rule;
}

Result<Rule> read_rule_from(json::Cursor& cursor) {
  Rule rule;
  const auto read = json::read_taken_record(cursor, kRuleName, rule_fields(rule));
  if (!read) {
    return std::unexpected(read.error());
  }
  return rule;
}

Result<std::vector<Rule>> read_rule_list_from(json::Cursor& cursor) {
  // Each element goes through read_rule_from, so the list and the single rule accept the same
  // forms.
  return json::read_list(cursor, read_rule_from);
}

Result<std::vector<Rule>> read_rule_list(std::string_view text) {
  return json::read_stream(text, {}, read_rule_list_from);
}

Result<std::vector<Rule>> read_rule_list_node(const json::Node& node) {
  return json::read_list(node, [](const json::Node& item) { return read_rule(item); });
}

Result<RuleLifecycleEvent> read_lifecycle_event(const json::Value& value) {
  // The nodes belong to this local document, so the event has to be read completely before the
  // function returns.
  const auto document = json::from_value(value);
  if (!document) {
    return std::unexpected(document.error());
  }
  return read_event_node(document->root());
}

const std::string& trigger_type(const RuleLifecycleEvent& event) {
  // The explicit return type matters: without it the lambda would return a copy, and the caller
  // would get a reference to a dead temporary. The reference lasts as long as the event is alive
  // and unchanged.
  return std::visit(
      [](const auto& alternative) -> const std::string& { return alternative.trigger_type; },
      event);
}

std::int64_t rule_id(const RuleLifecycleEvent& event) {
  return std::visit([](const auto& alternative) { return alternative.rule_id; }, event);
}

}  // namespace ondrel
