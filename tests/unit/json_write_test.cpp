#include "platform/json/write.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/json/text.hpp"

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

// Text written straight must be byte for byte what writing the same members as a value gives,
// since both reach the platform in one body and tests compare them.
TEST(ObjectWriter, WritesWhatTheValueOfTheSameMembersWrites) {
  std::string every_byte_below_0x80;
  for (int c = 1; c < 0x80; ++c) {
    every_byte_below_0x80.push_back(static_cast<char>(c));
  }
  const std::string texts[] = {"",
                               "plain",
                               "a\"b\\c/d",
                               "\b\f\n\r\t\x1f",
                               "é ☃ 😀",
                               every_byte_below_0x80,
                               std::string("nul\0inside", 10)};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::string written;
    ObjectWriter(written)
        .number("a", std::int64_t{-7})
        .number("b", std::uint64_t{18446744073709551615u})
        .string("c", text)
        .close();
    EXPECT_EQ(written, compact_json(Value{{"a", -7}, {"b", 18446744073709551615u}, {"c", text}}));
  }
  std::string empty;
  ObjectWriter(empty).close();
  EXPECT_EQ(empty, "{}");
}

// What comes in may not be UTF-8; what goes out is always JSON.
TEST(ObjectWriter, ReplacesWhatIsNotUtf8) {
  std::string written;
  ObjectWriter(written)
      .string("s",
              "a\xff\xc0\x80"
              "b\"")
      .close();
  EXPECT_EQ(written,
            "{\"s\":\"a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
            "b\\\"\"}");
  std::string refused = "x";
  EXPECT_FALSE(append_string(refused, "\xed\xa0\x80"));
  EXPECT_EQ(refused, "x");
}

}  // namespace
}  // namespace ondrel::json
