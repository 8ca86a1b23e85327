/*
 * Checks that reading JSON through a cursor, by stepping into containers, skipping values or
 * taking them, gives the same values, end positions and error messages as parsing the whole text.
 * The first tests run lists of faulty and valid texts through both ways, with the whole parse as
 * the reference. The next ones pin exact positions, kept bytes and the nesting limit on small
 * texts, and one drives the entry storage directly. The last part reads one envelope from a parsed
 * tree and again from a stream, turns each result into a string and compares the two.
 */
#include "platform/json/cursor.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/read.hpp"
#include "platform/json/storage.hpp"
#include "platform/json/stream.hpp"

namespace ondrel::json {
namespace {

// Texts with one fault each, of every kind the parser reports, many of them deep inside a
// member that a reader would pass over.
const std::vector<std::string> kFaultyTexts = {
    "",
    "[1, 2",
    "[1,]",
    "{\"a\": 1,}",
    "{\"a\" 1}",
    "{1: 2}",
    "{\"a\": 1 \"b\": 2}",
    "[1 2]",
    "{\"skip\": [1, {\"x\": \"\\q\"}]}",
    "{\"skip\": \"\\ud800\"}",
    "{\"skip\": \"\\udc00\\ud800\"}",
    "{\"skip\": \"\\u12g4\"}",
    "{\"skip\": \"tab\there\"}",
    "{\"skip\": \"\xc3\x28\"}",
    "{\"skip\": \"\xed\xa0\x80\"}",
    "{\"skip\": [1e400]}",
    "{\"skip\": -1e999}",
    "{\"skip\": 01}",
    "{\"skip\": 1.}",
    "{\"skip\": -}",
    "{\"skip\": tru}",
    "{\"skip\": nul}",
    "{\"skip\": {\"a\": [}]}",
    "{\"skip\": " + std::string(130, '[') + std::string(130, ']') + "}",
    "{\"skip\": \"never closed}",
    "{\"a\": 1}\n  x",
    "{\"a\":\n\n  [true, false,\n   null, \"\\u00e9\"] ]",
};

// Valid texts with values of every kind, escapes and repeats.
const std::vector<std::string> kValidTexts = {
    "0",
    "-12.5e-3",
    "\"\\\"q\\\\ \\/ \\b\\f\\n\\r\\t \\u00e9 \\ud83d\\ude00 \xe2\x82\xac\"",
    "[]",
    "{}",
    "{\"a\": {\"b\": [1, -1, 1.5, 18446744073709551615, 18446744073709551616]}, \"a\": null}",
    "[[[]], {\"\": {}}, true, false, null]",
    " \n\t{\"k\":\r\n\"v\"} \n",
};

// Turns success and failure alike into one string, the dumped value or the error message, so a
// text that unexpectedly fails to parse shows its message in the comparison.
std::string parse_outcome(const std::string& text) {
  auto value = parse_value(text);
  return value ? value->dump() : value.error().message();
}

TEST(Cursor, SkipAndTakeRefuseWhatParseRefusesWithTheSameTextAndPosition) {
  for (const std::string& text : kFaultyTexts) {
    const auto parsed = parse(text);
    ASSERT_FALSE(parsed) << text;
    Cursor skipping(text);
    Result<void> skipped = skipping.skip();
    // A skip covers one value only, so a fault after it is left for finish to find. In the text
    // that ends in a stray x, the object itself is well formed.
    if (skipped) {
      skipped = skipping.finish();
    }
    ASSERT_FALSE(skipped) << text;
    EXPECT_EQ(skipped.error().message(), parsed.error().message()) << text;

    Cursor taking(text);
    // Despite its name, the list keeps the member "a". Faults under "skip" therefore sit in a
    // member that take passes over and must still be reported.
    constexpr std::string_view kNone[] = {"a"};
    Result<Document> taken = taking.take(kNone);
    // Reading error() needs a failed result, so every text in the list must fail either in take
    // or, when take succeeds, in finish.
    const std::string message = taken ? taking.finish().error().message() : taken.error().message();
    EXPECT_EQ(message, parsed.error().message()) << text;
  }
}

TEST(Cursor, TakeBuildsWhatParseBuilds) {
  for (const std::string& text : kValidTexts) {
    Cursor cursor(text);
    // Without a list of names, take keeps every member, repeats included.
    Result<Document> taken = cursor.take();
    ASSERT_TRUE(taken) << text << ": " << taken.error().message();
    ASSERT_TRUE(cursor.finish()) << text;
    EXPECT_EQ(to_value(taken->root()).dump(), parse_outcome(text)) << text;
    // The dump carries no positions, so the root's end is compared separately. The temporary
    // document from parse lives until the end of this full expression, long enough for the
    // comparison.
    EXPECT_EQ(taken->root().end(), parse(text)->root().end()) << text;
  }
}

// The members of a record that a reader does not ask for are neither built nor kept, whatever
// they hold; the ones asked for come out with their repeats and positions.
TEST(Cursor, TakeKeepsOnlyTheNamedMembersOfTheObject) {
  const std::string text =
      "{\"name\": \"a \\\"quoted\\\" \\u2014 name\", \"id\": 7,\n"
      " \"criteria\": {\"x\": [1, {\"id\": 2}, [[], {}]], \"y\": -1.5e3},\n"
      " \"i\\u0064\": 8, \"tags\": [true, false, null, \"\\ud83d\\ude00\"],\n"
      " \"keep\": {\"name\": \"inner ones stay\"}, \"big\": \"" +
      std::string(4000, 'z') + "\"}";
  constexpr std::string_view kKept[] = {"id", "keep"};
  Cursor cursor(text);
  Result<Document> taken = cursor.take(kKept);
  ASSERT_TRUE(taken) << taken.error().message();
  ASSERT_TRUE(cursor.finish());

  std::vector<std::string> names;
  std::vector<Position> ends;
  // Walks the raw members, where repeats are still separate; to_value below merges them.
  for (const Member member : taken->root().members()) {
    names.emplace_back(member.name);
    ends.push_back(*member.value.end());
  }
  // The second "id" is written with an escape in the text, so names must be decoded before they
  // are matched against the kept list.
  EXPECT_EQ(names, (std::vector<std::string>{"id", "id", "keep"}));
  EXPECT_EQ(ends, (std::vector<Position>{{1, 44}, {3, 13}, {4, 36}}));
  // Of the two "id" members the later one wins, so 8 replaces 7.
  EXPECT_EQ(to_value(taken->root()),
            Value::parse(R"({"id": 8, "keep": {"name": "inner ones stay"}})"));
  EXPECT_EQ(taken->root().end(), parse(text)->root().end());
  // By the accounting in the next test, nine entries of 16 bytes and 27 bytes of names and text
  // come to about 171. The 4,000 letters of "big" alone would break the bound.
  EXPECT_LT(cursor.kept_bytes(), 300u);
}

TEST(Cursor, TakingOverTheLimitFailsWhereItWentOver) {
  const std::string text = R"([{"id": 1, "skip": ")" + std::string(1000, 's') + R"("}, {"id": ")" +
                           std::string(1000, 'k') + R"("}])";
  constexpr std::string_view kKept[] = {"id"};
  // Reads both elements under the given limit and returns the total kept, or the error that the
  // callback passed out through items.
  const auto read_all = [&](std::size_t limit) -> Result<std::size_t> {
    Cursor cursor(text, {.max_kept_bytes = limit});
    Result<void> read = cursor.items([&]() -> Result<void> {
      // Each document is gone when its callback returns, yet its bytes stay counted. The total is
      // 50 + 1050 = 1100, not the 1050 of the larger element.
      auto taken = cursor.take(kKept);
      return taken ? Result<void>() : std::unexpected(taken.error());
    });
    if (!read) {
      return std::unexpected(read.error());
    }
    return cursor.kept_bytes();
  };
  // Each element keeps 3 entries of 16 bytes, the object, the name and the value, and "id";
  // the second also its 1,000 bytes of value.
  EXPECT_EQ(read_all(50 + 1050), 1100u);
  // A total of exactly 1100 passes a limit of 1100, so one byte less is the first limit to fail.
  // Column 1032 is the opening quote of the long value, the point where its bytes are added.
  const auto over = read_all(1099);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "values kept over the limit of 1099 bytes at line 1 column 1032");
  // The object's entry takes 16 of the 30 bytes and the name's entry would make 32, so the failure
  // is at the name's opening quote in column 3.
  const auto at_once = read_all(30);
  ASSERT_FALSE(at_once);
  EXPECT_EQ(at_once.error().message(), "values kept over the limit of 30 bytes at line 1 column 3");
}

TEST(Cursor, ItemsAndMembersStepThroughContainersWithPositions) {
  const std::string text = "{\"a\": [1, [2]],\n \"b\\n\": {}, \"a\": []}";
  Cursor cursor(text);
  std::vector<std::string> seen;
  // The callback must consume the member's value, here by skip or items, before it returns. The
  // position it receives is the name's closing quote, as in "a@1:4".
  Result<void> read = cursor.members([&](std::string_view name, Position name_end) {
    seen.push_back(fmt::format("{}@{}:{}", name, name_end.line, name_end.column));
    if (name != "a") {
      return cursor.skip();
    }
    return cursor.items([&]() -> Result<void> {
      auto item = cursor.take();
      if (!item) {
        return std::unexpected(item.error());
      }
      seen.push_back(to_value(item->root()).dump());
      return {};
    });
  });
  ASSERT_TRUE(read) << read.error().message();
  // After members returns, the position is the last character read, the object's closing brace.
  EXPECT_EQ(cursor.position(), (Position{2, 20}));
  ASSERT_TRUE(cursor.finish());
  EXPECT_EQ(seen, (std::vector<std::string>{"a@1:4", "1", "[2]", "b\n@2:6", "a@2:15"}));
}

// Views share the cursor's storage: each is whole until the next, and all count as kept.
TEST(Cursor, EachViewHoldsItsValueUntilTheNext) {
  const std::string text = R"([{"a": "first", "b": [1, 2, 3]}, {"b": "second"}, 7, {}])";
  constexpr std::string_view kKept[] = {"b"};
  Cursor cursor(text);
  std::vector<std::string> seen;
  std::size_t kept_before = 0;
  std::vector<std::size_t> kept;
  const Result<void> read = cursor.items([&]() -> Result<void> {
    Result<Node> view = cursor.take_view(kKept);
    if (!view) {
      return std::unexpected(view.error());
    }
    // The view is dumped at once, because the next take_view reuses what it points to.
    seen.push_back(fmt::format("{}@{}", to_value(*view).dump(), view->end()->column));
    kept.push_back(cursor.kept_bytes() - kept_before);
    kept_before = cursor.kept_bytes();
    return {};
  });
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"b":[1,2,3]}@31)", R"({"b":"second"}@48)", "7@51",
                                            "{}@55"}));
  // The first view keeps six entries (object, name, array and three numbers) plus the one byte of
  // "b". The second keeps three entries plus "b" and "second", 1 + 6 bytes. The member "a" adds
  // nothing, and the 7 and the empty object cost one entry each.
  EXPECT_EQ(kept, (std::vector<std::size_t>{6 * 16 + 1, 3 * 16 + 7, 16, 16}));
}

// Depth counts the containers the cursor stepped into as well as those inside a value taken.
TEST(Cursor, NestingIsLimitedAcrossSteppingAndTaking) {
  // The 140 nested arrays are split into 100 stepped into and 40 taken. The take must count on
  // from depth 100 to fail with the same message as parse.
  const std::string text = std::string(100, '[') + std::string(40, '[') + std::string(140, ']');
  const auto parsed = parse(text);
  ASSERT_FALSE(parsed);
  Cursor cursor(text);
  // A std::function lets the lambda call itself by name. Each level enters one array, and at zero
  // the rest is taken as one value.
  std::function<Result<void>(int)> descend = [&](int left) -> Result<void> {
    if (left == 0) {
      auto taken = cursor.take();
      return taken ? Result<void>() : std::unexpected(taken.error());
    }
    return cursor.items([&] { return descend(left - 1); });
  };
  const Result<void> read = descend(100);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), parsed.error().message());
}

// Every member passed over in a filtered object gives its name's entry back; at a block
// boundary that must not cost a block each time, or a record of many unknown members would.
TEST(Entries, AnEntryGivenBackIsHandedOutAgainZeroedFromTheSameBlock) {
  detail::Entries entries;
  // Fills the storage to the edge of a block, so that the next entry needs a new one.
  for (int i = 0; i < 1024; ++i) {
    entries.emplace_back();
  }
  for (int i = 0; i < 10'000; ++i) {
    detail::Entry& entry = entries.emplace_back();
    ASSERT_EQ(entry.kind, detail::EntryKind::Null);
    ASSERT_EQ(entry.integer, 0);
    // Leaves the entry dirty before giving it back, so the checks above fail in the next round
    // unless it is zeroed again. Writing i + 1 makes even the first round leave a nonzero number.
    entry.kind = detail::EntryKind::Integer;
    entry.integer = i + 1;
    entries.pop_back();
  }
  EXPECT_EQ(entries.size(), 1024u);
  // One block was added for all 10,000 rounds, and it stays after its only entry is given back.
  EXPECT_EQ(entries.capacity(), 2048u);
}

// The flag starts as true, so a false that only one of the two readers picks up shows as a
// difference.
struct Sample {
  std::int64_t id = 0;
  std::string name;
  bool flag = true;
};

Result<Sample> read_sample(const Node& node) {
  Sample out;
  const auto read = read_record(
      node, "struct Sample",
      {field("id", out.id), field("name", out.name), field("flag", out.flag, Presence::Optional)});
  if (!read) {
    return std::unexpected(read.error());
  }
  return out;
}

// The streaming twin of read_sample. Keep the record name and the fields, with their order and
// presence, the same in both, since the outcomes are compared as text.
Result<Sample> read_sample_from(Cursor& cursor) {
  Sample out;
  const Field fields[] = {field("id", out.id), field("name", out.name),
                          field("flag", out.flag, Presence::Optional)};
  const auto read = read_taken_record(cursor, "struct Sample", fields);
  if (!read) {
    return std::unexpected(read.error());
  }
  return out;
}

// On failure only the message counts and samples already read are left out. On success each sample
// adds a part such as "[2 b false]", so order and number are compared too.
std::string samples_outcome(const Result<void>& read, const std::vector<Sample>& samples) {
  if (!read) {
    return read.error().message();
  }
  std::string out;
  for (const Sample& sample : samples) {
    out += fmt::format("[{} {} {}]", sample.id, sample.name, sample.flag);
  }
  return out;
}

// The envelope {"data": [sample, ...]} read whole and through a cursor.
std::pair<std::string, std::string> both_readings(const std::string& text) {
  std::vector<Sample> whole;
  const auto read_whole = read_text(text, [&](const Node& root) {
    return read_record(
        root, "struct Envelope",
        {field("data", whole, [](const Node& list) { return read_list(list, read_sample); })});
  });
  std::vector<Sample> streamed;
  // The cursor field's function reads the list while the stream stands at "data", so samples are
  // built element by element without a tree of the whole envelope.
  const auto read_streamed = read_stream(text, {}, [&](Cursor& cursor) {
    return read_record(cursor, "struct Envelope", {cursor_field("data", streamed, [](Cursor& list) {
                         return read_list(list, read_sample_from);
                       })});
  });
  return {samples_outcome(read_whole, whole), samples_outcome(read_streamed, streamed)};
}

class StreamedRecords : public testing::TestWithParam<std::string> {};

// Asks only that the two readings agree, in samples or in error message; it does not state which
// texts should be accepted.
TEST_P(StreamedRecords, ReadAsTheWholeDocumentReadsThem) {
  const auto [whole, streamed] = both_readings(GetParam());
  EXPECT_EQ(streamed, whole);
}

// The texts cover unknown and repeated members, records written as arrays, missing or mistyped
// fields and envelopes of the wrong shape. The one with a line break is an ordinary literal, since
// a raw string would keep the backslash and n as two characters.
INSTANTIATE_TEST_SUITE_P(
    Stream, StreamedRecords,
    testing::Values(
        R"({"data": [{"id": 1, "name": "a"}, {"name": "b", "x": {"id": 9}, "id": 2, "flag": false}]})",
        R"({"other": [1, 2], "data": [[3, "c"], [4, "d", false]], "more": {"data": 1}})",
        R"([[{"id": 5, "name": "e"}]])", R"({"data": []})",
        "{\"data\": [{\"id\": 1, \"name\": \"a\"},\n {\"name\": \"b\"}]}",
        R"({"data": [{"id": 1, "id": 2, "name": "a"}]})",
        R"({"data": [{"id": 1, "name": "a", "na\u006de": "b"}]})",
        R"({"data": [{"id": 1.0, "name": "a"}]})",
        R"({"data": [{"id": 1, "name": "a", "flag": "no"}]})", R"({"data": [[1]]})",
        R"({"data": [[1, "a", true, 4]]})", R"({"data": [7]})", R"({"data": {"id": 1}})",
        R"({"data": "list"})", R"({"data": null, "data": []})", R"({"date": []})", R"([])",
        R"([[], 2])", R"("envelope")", R"(17)"));

}  // namespace
}  // namespace ondrel::json
