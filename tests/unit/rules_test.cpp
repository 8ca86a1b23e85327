/*
 * Checks how rule records are read from JSON: whole lists of rules given as text, and single
 * lifecycle events given as an already parsed value. Table rows pair an input with one expected
 * string, and small helpers turn a result, good or bad, into something comparable. The list tests
 * pin error positions by line and column, while the event tests expect the same style of message
 * with no position. The last tests cover nesting depth and looking up the trigger type across the
 * event alternatives.
 */
#include "rules/records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ondrel {
namespace {

// Shared by both tables. In the lifecycle table the expected text is always an error, because that
// test asserts failure before comparing.
struct Case {
  std::string input;
  std::string expected;  // the result in short form, or the error text
};

// Each rule as [id, trigger_params, enabled], so a table can state the whole list.
std::string rule_list_outcome(const Result<std::vector<Rule>>& rules) {
  // Success and failure both become one string, so a row needs no flag for which it expects. The
  // two cannot be confused: the short form starts with a bracket, the error texts with a word.
  if (!rules) {
    return rules.error().message();
  }
  json::Value out = json::Value::array();
  for (const Rule& rule : *rules) {
    out.push_back(json::Value::array({rule.id, rule.trigger_params, rule.enabled}));
  }
  // Object keys come out sorted, not in input order: unit before delta in the input is expected as
  // delta before unit. Expected strings in the table have to be written that way.
  return out.dump();
}

class RuleList : public testing::TestWithParam<Case> {};

// A wrong type is placed on the last character of the offending value, a missing field on the
// closing brace of its object, and a duplicate on the closing quote of the second key. In the row
// lacking only trigger_params, the object closes at column 27, which is the column reported.
// Reading stops at the first fault: in the two-line row the bare 3 after the incomplete second
// object is never mentioned.
TEST_P(RuleList, ReadsTheRulesOrReportsTheFirstFault) {
  EXPECT_EQ(rule_list_outcome(read_rule_list(GetParam().input)), GetParam().expected);
}

// Read one rule at a time, building only the three members, the list comes out as it does from
// the whole document, faults and their positions included.
TEST_P(RuleList, ReadsAsTheWholeDocumentReadsIt) {
  // Agreement alone would also hold if both paths were wrong in the same way, so this relies on
  // the test above to tie the same inputs to fixed outcomes.
  EXPECT_EQ(rule_list_outcome(read_rule_list(GetParam().input)),
            rule_list_outcome(json::read_text(GetParam().input, read_rule_list_node)));
}

// Repeating one of the three wanted members is an error, even when the second key is spelled with
// an escape, since keys are compared after decoding. Repeats inside trigger_params keep the last
// value, and a repeated unwanted member such as name passes whatever its type. Unwanted members
// are still checked as JSON, so a bad escape or 1e999 inside one fails the read. In the last row
// the open brackets start at column 30, so column 156 falls on the 127th of the 200.
INSTANTIATE_TEST_SUITE_P(
    ReadRuleList, RuleList,
    testing::Values(
        Case{"[]", "[]"},
        Case{R"([{"name": "x", "enabled": true, "trigger_params": {"unit": "seconds", "delta": 5},
                 "id": 7, "tags": [1, {"a": null}]},
                {"id": -9223372036854775808, "trigger_params": null, "enabled": false},
                {"id": 9223372036854775807, "trigger_params": [1, "a"], "enabled": true}])",
             R"([[7,{"delta":5,"unit":"seconds"},true],[-9223372036854775808,null,false],)"
             R"([9223372036854775807,[1,"a"],true]])"},
        Case{R"([[3, {"delta": 1}, true]])", R"([[3,{"delta":1},true]])"},
        Case{R"([{"id": 1, "trigger_params": {"a": 1, "a": 2}, "enabled": true}])",
             R"([[1,{"a":2},true]])"},
        Case{"{\"data\": []}", "invalid type: map, expected a sequence at line 1 column 12"},
        Case{"[1]", "invalid type: integer `1`, expected struct Rule at line 1 column 2"},
        Case{R"([{"id": 1, "enabled": true}])",
             "missing field `trigger_params` at line 1 column 27"},
        Case{R"([{"trigger_params": 1}])", "missing field `id` at line 1 column 22"},
        Case{R"([{"id": 1, "trigger_params": 1}])", "missing field `enabled` at line 1 column 31"},
        Case{R"([{"id": 1, "trigger_params": 1, "enabled": true, "id": 2}])",
             "duplicate field `id` at line 1 column 53"},
        Case{R"([{"id": 9223372036854775808, "trigger_params": 1, "enabled": true}])",
             "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 27"},
        Case{R"([{"id": 5.0}])",
             "invalid type: floating point `5.0`, expected i64 at line 1 column 11"},
        Case{R"([{"id": 1e3}])",
             "invalid type: floating point `1000.0`, expected i64 at line 1 column 11"},
        Case{R"([{"id": "12"}])", "invalid type: string \"12\", expected i64 at line 1 column 12"},
        Case{R"([{"id": 1, "trigger_params": {}, "enabled": "true"}])",
             "invalid type: string \"true\", expected a boolean at line 1 column 50"},
        Case{R"([{"id": 1, "trigger_params": {}, "enabled": 1}])",
             "invalid type: integer `1`, expected a boolean at line 1 column 45"},
        Case{R"([[1, null]])",
             "invalid length 2, expected struct Rule with 3 elements at line 1 column 10"},
        Case{R"([[1, null, true, 4]])",
             "invalid length 4, expected fewer elements in array at line 1 column 19"},
        Case{"[{\"id\": 1, \"trigger_params\": 1, \"enabled\": true},\n {\"id\": 2}, 3]",
             "missing field `trigger_params` at line 2 column 10"},
        Case{R"([{"id": 1, "trigger_params": {)",
             "EOF while parsing an object at line 1 column 30"},
        Case{"[{\"id\": 1, \"x\": \"\xc3\"}]", "invalid unicode code point at line 1 column 18"},
        Case{"[] []", "trailing characters at line 1 column 4"},
        // Full records as platforms list them: every member but the three is passed over.
        Case{R"([{"name": "r\"1\" \u2014 \ud83d\ude00", "pack": "p", "id": 1,
                 "criteria": {"a": {"type": "eq", "pattern": [1, -2.5e-3, null, {}]}},
                 "action": {"ref": "x", "parameters": {"enabled": false, "id": 9}},
                 "trigger_params": {"unit": "minutes", "delta": 2, "nested": [[], {"k": "\n"}]},
                 "tags": [], "enabled": true, "uid": null, "flag": false}])",
             R"([[1,{"delta":2,"nested":[[],{"k":"\n"}],"unit":"minutes"},true]])"},
        Case{R"([{"id": 1, "trigger_params": 1, "enabled": true, "i\u0064": 2}])",
             "duplicate field `id` at line 1 column 58"},
        Case{R"([{"id": 1, "trigger_params": 1, "enabled": true, "name": "a", "name": 1}])",
             R"([[1,1,true]])"},
        Case{R"([{"id": 1, "trigger_params": 1, "enabled": true,
                 "description": "fine", "action": {"cmd": "echo \x"}}])",
             "invalid escape at line 2 column 66"},
        Case{R"([{"id": 1, "trigger_params": 1, "enabled": true, "criteria": {"n": 1e999}}])",
             "number out of range at line 1 column 72"},
        Case{R"([{"id": 1, "trigger_params": )" + std::string(200, '[') + "1",
             "recursion limit exceeded at line 1 column 156"}));

TEST(ReadRuleList, ErrorsInsideAResponseCountFromTheStartOfTheBody) {
  std::vector<Rule> rules;
  const auto read = json::read_text("{\"data\":\n[{\"id\": \"x\"}]}", [&](const json::Node& root) {
    return json::read_record(root, "struct ApiResponse",
                             {json::field("data", rules, read_rule_list_node)});
  });
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "invalid type: string \"x\", expected i64 at line 2 column 11");
}

// For literals known to be valid: value() throws on text that does not parse, which fails the
// calling test.
Instant at(std::string_view text) {
  return parse_rfc3339(text).value();
}

// Goes through a parsed value first, as read_lifecycle_event takes a value and not text. A syntax
// error is passed on unchanged, so a mistyped input shows up as the parser's own message.
Result<RuleLifecycleEvent> read_event_text(std::string_view text) {
  const auto value = json::parse_value(text);
  if (!value) {
    return std::unexpected(value.error());
  }
  return read_lifecycle_event(*value);
}

TEST(ReadLifecycleEvent, ReadsEachAlternativeWithTheTagAnywhere) {
  const std::string ts = R"("timestamp": "2025-06-01T12:30:00+02:00")";
  const Instant utc = at("2025-06-01T10:30:00Z");
  const json::Value params = {{"unit", "seconds"}, {"delta", 5}};
  // Absent and null trigger_params both give nullopt, while an empty array is kept as a value.
  // Members an alternative does not have are ignored whatever their type, as with enabled on
  // RuleDisabled. A repeated rule_id takes the last value, 6 here, unlike in the rule list, where
  // it is an error. In array form the tag comes first and the fields follow in order. The
  // timestamp 12:30 at +02:00 must equal 10:30 UTC.
  const std::vector<std::pair<std::string, RuleLifecycleEvent>> cases = {
      {R"({"rule_id": 1, "rule_ref": "r.a", "trigger_type": "core.intervaltimer",
           "trigger_params": {"unit": "seconds", "delta": 5}, "enabled": true, "extra": [1], )" +
           ts + R"(, "event_type": "RuleCreated"})",
       RuleCreated{1, "r.a", "core.intervaltimer", params, true, utc}},
      {R"({"event_type": "RuleCreated", "rule_id": -1, "rule_ref": "r", "trigger_type": "t",
           "enabled": false, )" +
           ts + "}",
       RuleCreated{-1, "r", "t", std::nullopt, false, utc}},
      {R"({"event_type": "RuleCreated", "rule_id": 2, "rule_ref": "r", "trigger_type": "t",
           "trigger_params": null, "enabled": true, )" +
           ts + "}",
       RuleCreated{2, "r", "t", std::nullopt, true, utc}},
      {R"({"event_type": "RuleEnabled", "rule_id": 3, "rule_ref": "r", "trigger_type": "t", )" +
           ts + "}",
       RuleEnabled{3, "r", "t", std::nullopt, utc}},
      {R"({"event_type": "RuleEnabled", "rule_id": 3, "rule_ref": "r", "trigger_type": "t",
           "trigger_params": [], )" +
           ts + "}",
       RuleEnabled{3, "r", "t", json::Value::array(), utc}},
      {R"({"event_type": "RuleDisabled", "rule_id": 4, "rule_ref": "r", "trigger_type": "t",
           "trigger_params": {"x": 1}, "enabled": "ignored here", )" +
           ts + "}",
       RuleDisabled{4, "r", "t", utc}},
      {R"({"event_type": "RuleDeleted", "rule_id": 5, "rule_id": 6, "rule_ref": "r",
           "trigger_type": "t", )" +
           ts + "}",
       RuleDeleted{6, "r", "t", utc}},
      {R"(["RuleDeleted", 7, "r", "t", "2025-06-01T10:30:00Z"])", RuleDeleted{7, "r", "t", utc}},
      {R"(["RuleCreated", 8, "r", "t", {"a": 1}, true, "2025-06-01T10:30:00Z"])",
       RuleCreated{8, "r", "t", json::Value{{"a", 1}}, true, utc}},
  };
  for (const auto& [text, expected] : cases) {
    const auto event = read_event_text(text);
    // Has to stop the test before the dereference below. The streamed message is evaluated only on
    // failure, so error() is not called on a result that holds an event.
    ASSERT_TRUE(event.has_value()) << text << ": " << event.error().message();
    EXPECT_EQ(*event, expected) << text;
  }
}

// A separate fixture keeps these rows out of the RuleList tests, which would read them as rule
// lists.
class LifecycleEventError : public testing::TestWithParam<Case> {};

TEST_P(LifecycleEventError, IsReportedWithoutPosition) {
  const auto event = read_event_text(GetParam().input);
  ASSERT_FALSE(event.has_value());
  EXPECT_EQ(event.error().message(), GetParam().expected);
}

constexpr const char* kTs = R"("timestamp": "2025-06-01T10:30:00Z")";

// The members follow a comma, so they must not be empty, or the text would not be valid JSON.
std::string deleted_with(const std::string& members) {
  return R"({"event_type": "RuleDeleted", )" + members + "}";
}

// The tag is judged before the other fields, and its match is case sensitive. A field of the wrong
// type is reported ahead of missing ones: a RuleDeleted with only rule_ref set to 5 complains
// about the 5, not about the absent rule_id. When several fields are missing, the first in field
// order is named. Lengths in array form leave out the tag, so RuleDeleted followed by three values
// has length 3 where 4 are needed.
INSTANTIATE_TEST_SUITE_P(
    ReadLifecycleEvent, LifecycleEventError,
    testing::Values(
        Case{R"("RuleCreated")",
             "invalid type: string \"RuleCreated\", expected internally tagged enum "
             "RuleLifecycleEvent"},
        Case{"null", "invalid type: null, expected internally tagged enum RuleLifecycleEvent"},
        Case{R"({"rule_id": 1})", "missing field `event_type`"},
        Case{"[]", "missing field `event_type`"},
        Case{R"({"event_type": 3})", "invalid type: integer `3`, expected variant identifier"},
        Case{R"([null, 1])", "invalid type: null, expected variant identifier"},
        Case{R"({"event_type": "ruleCreated"})",
             "unknown variant `ruleCreated`, expected one of `RuleCreated`, `RuleEnabled`, "
             "`RuleDisabled`, `RuleDeleted`"},
        Case{R"({"event_type": "RuleCreated", "rule_id": 1, "rule_ref": "r",
                 "trigger_type": "t", "timestamp": "2025-06-01T10:30:00Z"})",
             "missing field `enabled`"},
        Case{R"({"event_type": "RuleCreated", "timestamp": "2025-06-01T10:30:00Z"})",
             "missing field `rule_id`"},
        Case{deleted_with(R"("rule_id": 1, "rule_ref": "r", "trigger_type": "t")"),
             "missing field `timestamp`"},
        Case{deleted_with(R"("rule_id": 1, "rule_ref": "r", "timestamp": "yesterday")"),
             "input contains invalid characters"},
        Case{deleted_with(R"("rule_id": 1, "rule_ref": "r", "timestamp": "2025-06-01")"),
             "premature end of input"},
        Case{deleted_with(R"("timestamp": 1748773800)"),
             "invalid type: integer `1748773800`, expected an RFC 3339 formatted date and time "
             "string"},
        Case{deleted_with(R"("rule_id": 9223372036854775808)"),
             "invalid value: integer `9223372036854775808`, expected i64"},
        Case{deleted_with(R"("rule_id": 12.0)"),
             "invalid type: floating point `12.0`, expected i64"},
        Case{deleted_with(R"("rule_id": "12")"), "invalid type: string \"12\", expected i64"},
        Case{deleted_with(R"("rule_ref": 5)"), "invalid type: integer `5`, expected a string"},
        Case{deleted_with(R"("trigger_type": null)"), "invalid type: null, expected a string"},
        Case{R"({"event_type": "RuleCreated", "enabled": "yes"})",
             "invalid type: string \"yes\", expected a boolean"},
        Case{R"(["RuleDeleted", 1, "r", "t"])",
             "invalid length 3, expected struct variant RuleLifecycleEvent::RuleDeleted with 4 "
             "elements"},
        Case{R"(["RuleDisabled"])",
             "invalid length 0, expected struct variant RuleLifecycleEvent::RuleDisabled with 4 "
             "elements"},
        Case{R"(["RuleEnabled", 1, "r", "t", "2025-06-01T10:30:00Z"])",
             "invalid length 4, expected struct variant RuleLifecycleEvent::RuleEnabled with 5 "
             "elements"},
        Case{R"(["RuleCreated", 1, "r", "t", null, true])",
             "invalid length 5, expected struct variant RuleLifecycleEvent::RuleCreated with 6 "
             "elements"},
        Case{R"(["RuleDeleted", 1, "r", "t", "2025-06-01T10:30:00Z", 0])",
             "invalid length 5, expected fewer elements in array"}));

TEST(ReadLifecycleEvent, RefusesAValueNestedTooDeep) {
  json::Value params = json::Value::array();
  // Starting from one empty array, 500 wraps give 501 levels. The value is built in memory, so the
  // refusal comes from read_lifecycle_event and not from parsing text.
  for (int i = 0; i < 500; ++i) {
    params = json::Value::array({std::move(params)});
  }
  json::Value message = json::Value::parse(deleted_with(kTs));
  // RuleDeleted keeps no trigger_params, and this message also lacks rule_id. The expected error
  // therefore shows that depth is refused even in an unused member, and before missing fields are
  // reported.
  message["trigger_params"] = std::move(params);
  const auto event = read_lifecycle_event(message);
  ASSERT_FALSE(event.has_value());
  EXPECT_EQ(event.error().message(), "recursion limit exceeded");
}

// Each alternative carries a different letter, so an answer taken from the wrong field or
// alternative would show.
TEST(TriggerType, IsTheFieldOfWhicheverAlternative) {
  const Instant ts;
  EXPECT_EQ(trigger_type(RuleCreated{1, "r", "a", std::nullopt, true, ts}), "a");
  EXPECT_EQ(trigger_type(RuleEnabled{1, "r", "b", std::nullopt, ts}), "b");
  EXPECT_EQ(trigger_type(RuleDisabled{1, "r", "c", ts}), "c");
  EXPECT_EQ(trigger_type(RuleDeleted{1, "r", "d", ts}), "d");
}

}  // namespace
}  // namespace ondrel
