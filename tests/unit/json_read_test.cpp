/*
 * Feeds JSON text to the parser and the typed readers built on it, and checks both the results and
 * the exact error messages. Text goes through parse into a document of nodes, which the tests walk
 * directly, turn into a Value with to_value, or hand to a reader through read_text. The reader
 * tests start with single values and go on to a record, then to records inside a list inside a
 * record. A document built by from_value takes the same readers but has no positions, so the
 * messages tested there end without a line and column.
 */
#include "platform/json/read.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel::json {
namespace {

// The record tests reuse this type, and there error may hold the dump of a record that was read
// successfully.
struct ErrorCase {
  std::string text;
  std::string error;
};

class SyntaxError : public testing::TestWithParam<ErrorCase> {};

// The message is compared whole, position included, so a change of wording or of column counting
// fails here. A syntax error must also stand alone, with no cause attached.
TEST_P(SyntaxError, IsReportedWithItsPosition) {
  const auto parsed = parse(GetParam().text);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().message(), GetParam().error);
  EXPECT_EQ(parsed.error().cause(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Parse, SyntaxError,
    testing::Values(
        ErrorCase{"", "EOF while parsing a value at line 1 column 0"},
        ErrorCase{" \n\t", "EOF while parsing a value at line 2 column 1"},
        ErrorCase{"[1, 2", "EOF while parsing a list at line 1 column 5"},
        ErrorCase{"[1,", "EOF while parsing a value at line 1 column 3"},
        ErrorCase{"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
        ErrorCase{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        ErrorCase{"{", "EOF while parsing an object at line 1 column 1"},
        ErrorCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        ErrorCase{"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        ErrorCase{"tru", "EOF while parsing a value at line 1 column 3"},
        ErrorCase{"-", "EOF while parsing a value at line 1 column 1"},
        ErrorCase{"x", "expected value at line 1 column 1"},
        ErrorCase{"trux", "expected value at line 1 column 4"},
        ErrorCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        ErrorCase{"{\"a\": 1 \"b\": 2}", "expected `,` or `}` at line 1 column 9"},
        ErrorCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        ErrorCase{"{1: 2}", "key must be a string at line 1 column 2"},
        ErrorCase{"[1,]", "trailing comma at line 1 column 4"},
        ErrorCase{"{\"a\": 1,}", "trailing comma at line 1 column 9"},
        ErrorCase{"{}\n {}", "trailing characters at line 2 column 2"},
        ErrorCase{"1 2", "trailing characters at line 1 column 3"},
        ErrorCase{"01", "invalid number at line 1 column 2"},
        ErrorCase{"-x", "invalid number at line 1 column 2"},
        ErrorCase{"1.e5", "invalid number at line 1 column 3"},
        ErrorCase{"1e+", "EOF while parsing a value at line 1 column 3"},
        ErrorCase{"+1", "expected value at line 1 column 1"},
        ErrorCase{"1e400", "number out of range at line 1 column 5"},
        ErrorCase{"-1.5e99999999999999999999", "number out of range at line 1 column 25"},
        // Exponents at the edge of 64 bits, where adding the digits' own decade overflows.
        ErrorCase{"1e9223372036854775807", "number out of range at line 1 column 21"},
        ErrorCase{"-10e9223372036854775807", "number out of range at line 1 column 23"},
        ErrorCase{"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
        ErrorCase{"0." + std::string(400, '0') + "1e800",
                  "number out of range at line 1 column 407"},
        ErrorCase{"\"\\x\"", "invalid escape at line 1 column 3"},
        ErrorCase{"\"\\u12g4\"", "invalid escape at line 1 column 6"},
        ErrorCase{"\"\\ud83d\"", "invalid unicode code point at line 1 column 7"},
        ErrorCase{"\"\\ude00\"", "invalid unicode code point at line 1 column 7"},
        ErrorCase{"\"\\ud83d\\u0041\"", "invalid unicode code point at line 1 column 13"},
        ErrorCase{"\"a\tb\"",
                  "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                  "column 3"},
        ErrorCase{std::string("\"\0\"", 3),
                  "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                  "column 2"},
        ErrorCase{"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        ErrorCase{"\"\xc0\x80\"", "invalid unicode code point at line 1 column 2"},
        ErrorCase{"\"ab\xe2\x82\"", "invalid unicode code point at line 1 column 4"},
        ErrorCase{"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
        ErrorCase{"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
        ErrorCase{std::string(129, '['), "recursion limit exceeded at line 1 column 129"},
        ErrorCase{std::string(100000, '['), "recursion limit exceeded at line 1 column 129"},
        ErrorCase{"[{\"a\":" + std::string(200, '['),
                  "recursion limit exceeded at line 1 column 133"},
        ErrorCase{"{\n  \"a\": [\n    1,\n    ?\n  ]\n}", "expected value at line 4 column 5"}));

// Counterpart of the 129-bracket error cases: a text of exactly MAX_DEPTH levels still parses, so
// the limit is inclusive. The brackets are closed, because otherwise the text would fail for
// ending early.
TEST(Parse, AcceptsNestingUpToTheLimit) {
  const std::string text = std::string(MAX_DEPTH, '[') + std::string(MAX_DEPTH, ']');
  EXPECT_TRUE(parse(text).has_value());
}

TEST(Parse, DecodesEscapesAndKeepsUtf8) {
  // The raw literal leaves the backslashes for the parser to decode. It mixes hex digits of both
  // cases, a surrogate pair that must join into one code point, and unescaped UTF-8 that must pass
  // through unchanged.
  const auto document = parse(R"(" \"\\\/\b\f\n\r\t\u00e9\u20AC\ud83d\ude00 é€")");
  ASSERT_TRUE(document.has_value()) << document.error().message();
  EXPECT_EQ(document->root().string(), " \"\\/\b\f\n\r\t\u00e9\u20ac\U0001F600 \u00e9\u20ac");
}

// The document keeps both members named "b", where parse_value would keep just the last one.
TEST(Parse, KeepsRepeatedMembersInInputOrderWithPositions) {
  const auto document = parse("{\"b\": 1,\n \"a\": [true, null], \"b\": \"x\"}");
  ASSERT_TRUE(document.has_value());
  const Node root = document->root();
  std::vector<std::string> names;
  std::vector<std::string> values;
  for (const Member member : root.members()) {
    names.emplace_back(member.name);
    values.push_back(to_value(member.value).dump());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(values, (std::vector<std::string>{"1", "[true,null]", "\"x\""}));
  const Member second = *std::next(root.members().begin());
  EXPECT_EQ(second.name_end, (Position{2, 4}));
  EXPECT_EQ(second.value.end(), (Position{2, 18}));
  EXPECT_EQ((*second.value.items().begin()).end(), (Position{2, 11}));
  EXPECT_EQ(root.end(), (Position{2, 29}));
}

// Stepping to the next item has to pass over the whole subtree of the current one, however deep,
// and size() counts direct children: 5 here, although the text holds many more values.
TEST(Parse, WalksNestedContainersInOrder) {
  const auto document = parse(R"([[1, [2, {"k": [3]}]], {}, [], "s", [4]])");
  ASSERT_TRUE(document.has_value());
  std::vector<std::string> items;
  for (const Node item : document->root().items()) {
    items.push_back(to_value(item).dump());
  }
  EXPECT_EQ(items, (std::vector<std::string>{R"([1,[2,{"k":[3]}]])", "{}", "[]", R"("s")", "[4]"}));
  EXPECT_EQ(document->root().size(), 5u);
}

TEST(Parse, KeepsEveryValueOfALongDocumentInOrder) {
  std::string text = "[";
  constexpr int kItems = 5000;
  for (int i = 0; i < kItems; ++i) {
    // The comma opens the next line instead of ending this one, so the object for i always closes
    // on line i + 1, which the loop below relies on. Doubled braces are literal braces to fmt.
    text += fmt::format("{}{{\"n\": {}, \"s\": \"v{}\"}}\n", i == 0 ? "" : ",", i, i);
  }
  text += "]";
  const auto document = parse(text);
  ASSERT_TRUE(document.has_value()) << document.error().message();
  ASSERT_EQ(document->root().size(), static_cast<std::size_t>(kItems));
  int i = 0;
  for (const Node item : document->root().items()) {
    // Asserted first because the next two lines dereference the first and second members.
    ASSERT_EQ(item.size(), 2u);
    const Member n = *item.members().begin();
    const Member s = *std::next(item.members().begin());
    EXPECT_EQ(n.value.unsigned_integer(), static_cast<std::uint64_t>(i));
    EXPECT_EQ(s.value.string(), fmt::format("v{}", i));
    EXPECT_EQ(item.end()->line, static_cast<std::size_t>(i + 1));
    ++i;
  }
  // Guards against iteration that ends before size() items, which the checks inside the loop could
  // not notice.
  EXPECT_EQ(i, kItems);
}

struct NumberCase {
  std::string text;
  Node::Kind kind;
  std::string described;
};

class NumberKind : public testing::TestWithParam<NumberCase> {};

// The description is checked on the node and again on the Value made from it, so the conversion
// must keep the kind of number and both forms of describe must agree.
TEST_P(NumberKind, FollowsTheRangeOfTheValue) {
  const auto document = parse(GetParam().text);
  ASSERT_TRUE(document.has_value()) << document.error().message();
  EXPECT_EQ(document->root().kind(), GetParam().kind);
  EXPECT_EQ(describe(document->root()), GetParam().described);
  EXPECT_EQ(describe(to_value(document->root())), GetParam().described);
}

// Integers without a minus sign are Unsigned up to 18446744073709551615, and those with one are
// Integer down to -9223372036854775808, -0 included. One step past either end becomes Float and
// loses digits. A fraction or exponent makes a Float even when the value is whole, as in 1e3.
// Values too small become zero and keep their sign, whereas values too large are errors. Digits
// and exponent are weighed together: 1 with 400 zeros and e-400 is 1.0, though the digits alone
// would be out of range.
INSTANTIATE_TEST_SUITE_P(
    Parse, NumberKind,
    testing::Values(
        NumberCase{"0", Node::Kind::Unsigned, "integer `0`"},
        NumberCase{"-0", Node::Kind::Integer, "integer `0`"},
        NumberCase{"9223372036854775807", Node::Kind::Unsigned, "integer `9223372036854775807`"},
        NumberCase{"-9223372036854775808", Node::Kind::Integer, "integer `-9223372036854775808`"},
        NumberCase{"18446744073709551615", Node::Kind::Unsigned, "integer `18446744073709551615`"},
        NumberCase{"18446744073709551616", Node::Kind::Float,
                   "floating point `18446744073709552000.0`"},
        NumberCase{"-9223372036854775809", Node::Kind::Float,
                   "floating point `-9223372036854776000.0`"},
        NumberCase{"5.0", Node::Kind::Float, "floating point `5.0`"},
        NumberCase{"1e3", Node::Kind::Float, "floating point `1000.0`"},
        NumberCase{"-2.5E-1", Node::Kind::Float, "floating point `-0.25`"},
        NumberCase{"1e-400", Node::Kind::Float, "floating point `0.0`"},
        NumberCase{"1e-9223372036854775808", Node::Kind::Float, "floating point `0.0`"},
        NumberCase{"-0.01e-9223372036854775808", Node::Kind::Float, "floating point `-0.0`"},
        NumberCase{"0." + std::string(400, '0') + "1", Node::Kind::Float, "floating point `0.0`"},
        NumberCase{"1" + std::string(400, '0') + "e-400", Node::Kind::Float,
                   "floating point `1.0`"}));

// The last value wins at both levels, even when its type differs: "z" goes from 1 to [3].
TEST(ParseValue, KeepsTheLastOfRepeatedMembersAndSortsByName) {
  const auto value = parse_value(R"({"z": 1, "a": {"k": 1, "k": 2}, "z": [3]})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->dump(), R"({"a":{"k":2},"z":[3]})");
}

TEST(ParseValue, ReportsSyntaxErrorsWithPositions) {
  const auto value = parse_value("{\"a\": 1} x");
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().message(), "trailing characters at line 1 column 10");
}

TEST(FromValue, GivesTheSameTreeWithoutPositions) {
  // The text puts "b" first, but a Value sorts its members, so the tree built from it starts with
  // "a".
  const Value value = Value::parse(R"({"b": [1, -2, 2.5, "s", null, false], "a": {}})");
  const auto document = from_value(value);
  ASSERT_TRUE(document.has_value());
  const Node root = document->root();
  EXPECT_FALSE(root.end().has_value());
  EXPECT_EQ((*root.members().begin()).name, "a");
  EXPECT_FALSE((*root.members().begin()).name_end.has_value());
  EXPECT_EQ(to_value(root), value);
}

TEST(FromValue, RefusesValuesNestedBeyondTheLimit) {
  Value deep = Value::array();
  for (int i = 0; i < 1000; ++i) {
    // Wraps the previous array in one more, so 1000 passes leave 1001 levels.
    deep = Value::array({std::move(deep)});
  }
  const auto document = from_value(deep);
  ASSERT_FALSE(document.has_value());
  EXPECT_EQ(document.error().message(), "recursion limit exceeded");
}

TEST(Describe, NamesValuesTheWayErrorsShowThem) {
  EXPECT_EQ(describe(Value("a\"b\\c\n\x01")), R"(string "a\"b\\c\n\u{1}")");
  EXPECT_EQ(describe(Value(true)), "boolean `true`");
  EXPECT_EQ(describe(Value::array()), "sequence");
  EXPECT_EQ(describe(Value::object()), "map");
  EXPECT_EQ(describe(Value(nullptr)), "null");
}

// Runs a leaf reader on the text of one value; gives the value's dump or the error text.
template <typename Reader>
std::string read_leaf(const std::string& text, Reader reader) {
  auto result = read_text(text, reader);
  if (!result) {
    return result.error().message();
  }
  // Value gives booleans, integers and strings a common text form. A string comes out with its
  // quotes, so the expected text has them too.
  return Value(*result).dump();
}

TEST(LeafReaders, AcceptOnlyTheirOwnKind) {
  // Two kinds of refusal are told apart. 9223372036854775808 is still an integer, just too large
  // for i64, so its value is invalid; 18446744073709551616 has already become a Float, so its type
  // is. 12.0 is refused as well, although it is whole. The position is the end of the value, with
  // leading spaces counted: " 12.0" gives column 5.
  const std::vector<std::pair<std::string, std::string>> i64_cases = {
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"18446744073709551616",
       "invalid type: floating point `18446744073709552000.0`, expected i64 at line 1 column 20"},
      {" 12.0", "invalid type: floating point `12.0`, expected i64 at line 1 column 5"},
      {"\"12\"", "invalid type: string \"12\", expected i64 at line 1 column 4"},
      {"null", "invalid type: null, expected i64 at line 1 column 4"},
  };
  for (const auto& [text, expected] : i64_cases) {
    EXPECT_EQ(read_leaf(text, read_i64), expected) << text;
  }
  EXPECT_EQ(read_leaf("false", read_bool), "false");
  EXPECT_EQ(read_leaf("0", read_bool),
            "invalid type: integer `0`, expected a boolean at line 1 column 1");
  EXPECT_EQ(read_leaf("\"true\"", read_bool),
            "invalid type: string \"true\", expected a boolean at line 1 column 6");
  EXPECT_EQ(read_leaf("\"x\"", read_string), "\"x\"");
  EXPECT_EQ(read_leaf("[]", read_string),
            "invalid type: sequence, expected a string at line 1 column 2");
}

// A record with every kind of field the facility offers.
struct Sample {
  std::int64_t id = 0;
  std::string name;
  // This default stays when the field is left out; an explicit null is refused as the wrong type.
  bool flag = true;
  // Needs no Presence argument: it may be absent, and null reads the same as absent.
  std::optional<Value> extra;
};

Result<Sample> read_sample(const Node& node) {
  Sample out;
  // The order matters. A record written as an array fills the fields by position, and when several
  // required ones are missing the first listed is named: {"flag": true} lacks both id and name and
  // reports id.
  const Field fields[] = {field("id", out.id), field("name", out.name),
                          field("flag", out.flag, Presence::Optional), field("extra", out.extra)};
  // The fields write straight into out, which may be partly filled on failure, so just the error
  // is passed on.
  if (auto read = read_record(node, "struct Sample", fields); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return out;
}

std::string read_sample_text(const std::string& text) {
  const auto sample = read_text(text, read_sample);
  if (!sample) {
    return sample.error().message();
  }
  // The marker makes an empty extra visible in the dump. A case whose extra is the string
  // "<absent>" would look the same.
  return Value{{"id", sample->id},
               {"name", sample->name},
               {"flag", sample->flag},
               {"extra", sample->extra.value_or("<absent>")}}
      .dump();
}

class RecordReading : public testing::TestWithParam<ErrorCase> {};

// Faults count in input order: a null flag is reported before the repeated flag that follows it.
TEST_P(RecordReading, GivesTheRecordOrTheFirstFault) {
  EXPECT_EQ(read_sample_text(GetParam().text), GetParam().error);
}

// Unknown members are skipped, even repeated ones, but their syntax still counts, as the last case
// shows. A duplicate is reported where the second name ends, and a missing field at the closing
// brace, since it is known to be missing only there. In array form the trailing optional fields
// may be left out, so [7, "n"] is enough while [7] is too short.
INSTANTIATE_TEST_SUITE_P(
    ReadRecord, RecordReading,
    testing::Values(
        ErrorCase{R"({"name": "n", "other": [1, {"x": 2}], "id": 7})",
                  R"({"extra":"<absent>","flag":true,"id":7,"name":"n"})"},
        ErrorCase{R"({"id": 7, "name": "n", "flag": false, "extra": {"k": [1]}})",
                  R"({"extra":{"k":[1]},"flag":false,"id":7,"name":"n"})"},
        ErrorCase{R"({"id": 7, "name": "n", "extra": null})",
                  R"({"extra":"<absent>","flag":true,"id":7,"name":"n"})"},
        ErrorCase{R"([7, "n", false, 3])", R"({"extra":3,"flag":false,"id":7,"name":"n"})"},
        ErrorCase{R"([7, "n"])", R"({"extra":"<absent>","flag":true,"id":7,"name":"n"})"},
        ErrorCase{R"({"id": 7, "id": 8, "name": "n"})", "duplicate field `id` at line 1 column 14"},
        ErrorCase{R"({"id": 7, "flag": null, "flag": true})",
                  "invalid type: null, expected a boolean at line 1 column 22"},
        ErrorCase{R"({"id": 7, "name": "n", "other": 1, "other": 2})",
                  R"({"extra":"<absent>","flag":true,"id":7,"name":"n"})"},
        ErrorCase{"{\"name\": \"n\"\n}", "missing field `id` at line 2 column 1"},
        ErrorCase{R"({"flag": true})", "missing field `id` at line 1 column 14"},
        ErrorCase{R"({"id": 1.5, "name": 2})",
                  "invalid type: floating point `1.5`, expected i64 at line 1 column 10"},
        ErrorCase{R"([7])",
                  "invalid length 1, expected struct Sample with 4 elements at line 1 "
                  "column 3"},
        ErrorCase{R"([])",
                  "invalid length 0, expected struct Sample with 4 elements at line 1 "
                  "column 2"},
        ErrorCase{R"([7, "n", true, null, 5])",
                  "invalid length 5, expected fewer elements in array at line 1 column 23"},
        ErrorCase{R"("x")",
                  "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
        ErrorCase{R"({"id": 7, "name": "n", "x": [})", "expected value at line 1 column 30"}));

TEST(ReadRecord, ErrorsOfNestedRecordsKeepTheirPlaceInTheWholeText) {
  // Filled through the field inside the reader, whose own result is used here just for success or
  // failure.
  std::vector<Sample> samples;
  const auto read = read_text(
      "{\"data\": [\n  {\"id\": 1, \"name\": \"a\"},\n  {\"id\": 2}\n]}", [&](const Node& root) {
        return read_record(root, "struct Envelope", {field("data", samples, [](const Node& list) {
                             return read_list(list, read_sample);
                           })});
      });
  ASSERT_FALSE(read.has_value());
  // Column 11 is the closing brace of the second record, counted in the whole text and not from
  // the start of that record.
  EXPECT_EQ(read.error().message(), "missing field `name` at line 3 column 11");
}

// The string "7" is not converted to a number either.
TEST(ReadRecord, FromAParsedValueCarriesNoPosition) {
  const auto document = from_value(Value::parse(R"({"id": "7", "name": "n"})"));
  ASSERT_TRUE(document.has_value());
  const auto sample = read_sample(document->root());
  ASSERT_FALSE(sample.has_value());
  EXPECT_EQ(sample.error().message(), "invalid type: string \"7\", expected i64");
}

TEST(ReadList, RefusesANonArrayAndStopsAtTheFirstBadElement) {
  const auto not_list = read_text("{}", [](const Node& n) { return read_list(n, read_i64); });
  ASSERT_FALSE(not_list.has_value());
  EXPECT_EQ(not_list.error().message(),
            "invalid type: map, expected a sequence at line 1 column 2");

  // Both the second and third elements are wrong; the error names true, which ends at column 8, so
  // reading stopped there.
  const auto bad =
      read_text("[1, true, \"x\"]", [](const Node& n) { return read_list(n, read_i64); });
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid type: boolean `true`, expected i64 at line 1 column 8");

  const auto good = read_text("[3, -1]", [](const Node& n) { return read_list(n, read_i64); });
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, (std::vector<std::int64_t>{3, -1}));
}

}  // namespace
}  // namespace ondrel::json
