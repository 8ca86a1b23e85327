/*
 * Checks that compact JSON comes out in one fixed form, and that a value which cannot be written
 * gives an error from write_compact but the text "<invalid>" from compact_json.
 */
#include "platform/json/write.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ondrel::json {
namespace {

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(CompactJson, SortsMembersByByteOrderWithoutWhitespace) {
  const Value nested = Value::parse(R"({"b": 1, "a": {"d": [1, 2.5], "c": null}})");
  EXPECT_EQ(compact_json(nested), R"({"a":{"c":null,"d":[1,2.5]},"b":1})");
  // Names compare by their UTF-8 bytes: Z is 0x5A, _ 0x5F, z 0x7A and é starts with 0xC3, so it
  // comes last.
  const Value bytes = Value::parse(R"({"z": 1, "é": 2, "Z": 3, "_": 4})");
  EXPECT_EQ(compact_json(bytes), R"({"Z":3,"_":4,"z":1,"é":2})");
  const Value escapes = Value::parse(R"({"s": "a\"b\\c\n\u0001"})");
  EXPECT_EQ(compact_json(escapes), R"({"s":"a\"b\\c\n\u0001"})");
}

TEST(CompactJson, StandsInForValuesThatCannotBeWritten) {
  Value not_utf8 = Value::object();
  not_utf8["interval"] = std::string("5\xff");
  EXPECT_EQ(compact_json(not_utf8), "<invalid>");
  EXPECT_FALSE(write_compact(not_utf8));

  // Writing recurses per level, so a hostile depth must not reach the writer.
  const Value deep = Value::parse(nested_arrays(100'000));
  EXPECT_EQ(compact_json(deep), "<invalid>");
  const Result<std::string> refused = write_compact(deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "value nests too deeply to be written");

  // The limit is inclusive: exactly MAX_WRITTEN_DEPTH levels are written in full, and one more is
  // refused.
  const Value deepest = Value::parse(nested_arrays(MAX_WRITTEN_DEPTH));
  EXPECT_EQ(compact_json(deepest), nested_arrays(MAX_WRITTEN_DEPTH));
  EXPECT_FALSE(write_compact(Value::parse(nested_arrays(MAX_WRITTEN_DEPTH + 1))));
}

}  // namespace
}  // namespace ondrel::json
