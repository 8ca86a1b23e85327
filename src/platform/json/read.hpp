#pragma once

// JSON (platform/json/): strict reading with positions and typed records (read, parse, node,
// storage, over the grammar in parser), the same reading streamed through a large text,
// building only what is kept (cursor, stream), free-form values (value) and writing (write).

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/value.hpp"

// Strict JSON reading with the error texts the service reports: every reader of outside JSON
// goes through here so that the texts are the same wherever a fault is found.
//
// Two layers:
//  - `parse` reads RFC 8259 text into a `Document` whose `Node`s remember where each value
//    ended and keep every member of an object in input order, repeats included. Syntax errors
//    read like "expected `,` or `]` at line 3 column 7".
//  - typed readers (`read_i64`, `read_string`, ..., `read_record`, `read_list`) turn a `Node`
//    into a record. A reader fails with a one-line text such as "missing field `id`"; when the
//    node came from text the text ends with " at line {l} column {c}" (where reading stopped:
//    after the offending value, or at the closing bracket for missing fields and lengths).
//    Documents made from an already parsed `Value` (`from_value`) carry no positions, so the
//    same readers then give the bare text.
//
// Usage, reading {"data": {"id": 7}} and ignoring members nobody asked for:
//
//   struct EventData { std::int64_t id = 0; };
//
//   Result<EventData> read_event_data(const json::Node& node) {
//     EventData out;
//     auto read = json::read_record(node, "struct EventData", {json::field("id", out.id)});
//     if (!read) return std::unexpected(std::move(read.error()));
//     return out;
//   }
//
//   Result<std::int64_t> read_created_event_id(std::string_view body) {
//     EventData data;
//     auto read = json::read_text(body, [&](const json::Node& root) {
//       return json::read_record(root, "struct CreateEventResponse",
//                                {json::field("data", data, read_event_data)});
//     });
//     if (!read) return std::unexpected(std::move(read.error()));
//     return data.id;
//   }
//
// A field with a default keeps the target's current value when the member is absent:
//   std::int64_t exp = 0;
//   json::field("exp", exp, json::Presence::Optional)
namespace ondrel::json {

// How a value met in the input is named in an error: "null", "boolean `true`",
// "integer `5`", "floating point `5.0`", "string \"x\"", "sequence" or "map".
std::string describe(const Value& value);

// The error forms; `found` is a `describe` text, `what` names what was expected.
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string invalid_type(std::string_view found, std::string_view what);
std::string invalid_value(std::string_view found, std::string_view what);
std::string invalid_length(std::size_t length, std::string_view what);
std::string unknown_variant(std::string_view value, std::string_view what);

// Objects and arrays nest at most this deep; deeper input is an error, never a deep recursion.
inline constexpr std::size_t MAX_DEPTH = 128;

// A place in the text: 1-based line, column as the count of bytes into that line.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;

  friend bool operator==(const Position&, const Position&) = default;
};

namespace detail {
struct Storage;
}

struct Member;

// One JSON value inside a `Document`: a cheap view, valid while its document lives (moving the
// document keeps it valid). Non-negative integers that fit 64 bits are `Unsigned`, negative
// ones that fit are `Integer`; every other number (fraction, exponent, too large) is `Float`.
class Node {
 public:
  enum class Kind { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };

  Kind kind() const noexcept;
  bool boolean() const noexcept;
  std::int64_t integer() const noexcept;
  std::uint64_t unsigned_integer() const noexcept;
  double floating() const noexcept;
  std::string_view string() const noexcept;  // Kind::String, valid UTF-8
  std::size_t size() const noexcept;         // elements of an array, members of an object
  // Just after the value; empty in a document made from a `Value`.
  std::optional<Position> end() const noexcept;

  class ItemIterator;
  class MemberIterator;
  template <typename Iterator>
  struct Range {
    Iterator first;
    Iterator begin() const noexcept { return first; }
    std::default_sentinel_t end() const noexcept { return {}; }
  };

  // The elements of an array, in order.
  Range<ItemIterator> items() const noexcept;
  // The members of an object in input order, repeats kept.
  Range<MemberIterator> members() const noexcept;

 private:
  friend class Document;
  friend class Cursor;
  Node(const detail::Storage* storage, std::size_t index) noexcept
      : storage_(storage), index_(index) {}
  // The value stored after this one and everything inside it.
  Node following() const noexcept;

  const detail::Storage* storage_;
  std::size_t index_;
};

struct Member {
  std::string_view name;
  std::optional<Position> name_end;  // just after the closing quote of the name
  Node value;
};

class Node::ItemIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = Node;
  using difference_type = std::ptrdiff_t;
  using reference = Node;
  using pointer = void;

  ItemIterator(Node first, std::size_t count) noexcept : node_(first), left_(count) {}
  Node operator*() const noexcept { return node_; }
  ItemIterator& operator++() noexcept {
    if (--left_ > 0) {
      node_ = node_.following();
    }
    return *this;
  }
  ItemIterator operator++(int) noexcept {
    ItemIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(std::default_sentinel_t) const noexcept { return left_ == 0; }

 private:
  Node node_;
  std::size_t left_;
};

class Node::MemberIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = Member;
  using difference_type = std::ptrdiff_t;
  using reference = Member;
  using pointer = void;

  MemberIterator(Node key, std::size_t count) noexcept : key_(key), left_(count) {}
  Member operator*() const noexcept;
  MemberIterator& operator++() noexcept;
  MemberIterator operator++(int) noexcept {
    MemberIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(std::default_sentinel_t) const noexcept { return left_ == 0; }

 private:
  Node key_;  // members are stored as a name followed by its value
  std::size_t left_;
};

// The parsed form of one JSON text (or of a `Value`): every value in document order, 16 bytes
// each, with the decoded strings kept together.
class Document {
 public:
  explicit Document(std::unique_ptr<const detail::Storage> storage) noexcept;
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  Node root() const noexcept { return Node(storage_.get(), 0); }

 private:
  std::unique_ptr<const detail::Storage> storage_;
};

// Reads exactly one JSON value with only whitespace around it; a text of 256 MiB or more is
// refused as "input too large".
Result<Document> parse(std::string_view text);

// The same text read into a free-form value: objects sorted by name, a repeated member keeps
// its last value. Errors as for `parse`.
Result<Value> parse_value(std::string_view text);

// The tree of an already parsed value, without positions. Fails only when the value nests
// deeper than MAX_DEPTH.
Result<Document> from_value(const Value& value);

// The free-form value of a node (a repeated member keeps its last value).
Value to_value(const Node& node);

std::string describe(const Node& node);

// `text` followed by the node's position, when it has one: the error of a reader at `node`.
Error error_at(const Node& node, std::string text);
Error error_at(const std::optional<Position>& position, std::string text);

// Leaf readers, strict about kinds: integers only from JSON integers in range (a float such
// as 5.0 is an invalid type, 9223372036854775808 an invalid value), booleans only from
// true/false, strings only from JSON strings.
Result<std::int64_t> read_i64(const Node& node);
Result<bool> read_bool(const Node& node);
Result<std::string> read_string(const Node& node);
// Any value, taken whole.
Result<Value> read_any(const Node& node);
// Any value; null gives an empty optional.
Result<std::optional<Value>> read_optional_any(const Node& node);

// Whether a record must carry a field. An optional field that is absent leaves its target as
// it was (the default); in the array form only trailing optional fields may be left off.
enum class Presence { Required, Optional };

// One declared field of a record: its member name and how its value is stored.
struct Field {
  std::string_view name;
  std::function<Result<void>(const Node&)> read;
  Presence presence = Presence::Required;
};

// Fields read with the leaf readers above.
Field field(std::string_view name, std::int64_t& target, Presence presence = Presence::Required);
Field field(std::string_view name, bool& target, Presence presence = Presence::Required);
Field field(std::string_view name, std::string& target, Presence presence = Presence::Required);
Field field(std::string_view name, Value& target, Presence presence = Presence::Required);
// Absent or null: empty. Always optional in an object.
Field field(std::string_view name, std::optional<Value>& target);

// A field read by `reader`, any callable (const Node&) -> Result<T>.
template <typename T, typename Reader>
Field field(std::string_view name, T& target, Reader reader,
            Presence presence = Presence::Required) {
  return Field{name,
               [&target, reader = std::move(reader)](const Node& node) -> Result<void> {
                 auto value = reader(node);
                 if (!value) {
                   return std::unexpected(std::move(value.error()));
                 }
                 target = std::move(*value);
                 return {};
               },
               presence};
}

// Reads a record named `name` (e.g. "struct Rule") with the declared `fields`, from
//  - an object: members in any order, unknown members skipped (still syntax-checked), a
//    known member given twice is "duplicate field `x`", then required fields missing are
//    reported in declared order as "missing field `x`";
//  - an array of the field values in declared order: too few values is "invalid length n,
//    expected {name} with N elements", too many "invalid length n, expected fewer elements in
//    array";
//  - anything else: "invalid type: {found}, expected {name}".
// Fields are stored as they are read, so on failure the targets may be partly written: build
// the record in a local and hand it out only on success.
Result<void> read_record(const Node& node, std::string_view name, std::span<const Field> fields);
Result<void> read_record(const Node& node, std::string_view name,
                         std::initializer_list<Field> fields);

// The array form alone, on the elements of `array` after the first `skip` (e.g. a leading
// tag); lengths in errors count only those elements.
Result<void> read_record_items(const Node& array, std::size_t skip, std::string_view name,
                               std::span<const Field> fields);

// The object form alone (a tag member among the fields is passed over like any unknown one).
Result<void> read_record_members(const Node& object, std::span<const Field> fields);

// Reads a JSON array with `reader` per element, keeping their order; the first failing element
// fails the list. A non-array is "invalid type: {found}, expected a sequence".
template <typename Reader>
auto read_list(const Node& node, Reader reader)
    -> Result<std::vector<typename decltype(reader(node))::value_type>> {
  using Item = typename decltype(reader(node))::value_type;
  if (node.kind() != Node::Kind::Array) {
    return std::unexpected(error_at(node, invalid_type(describe(node), "a sequence")));
  }
  // Grown as elements are read, not reserved for the count: a list of a million zeros would
  // otherwise claim room for a million records before its first element fails.
  std::vector<Item> out;
  for (const Node item : node.items()) {
    auto value = reader(item);
    if (!value) {
      return std::unexpected(std::move(value.error()));
    }
    out.push_back(std::move(*value));
  }
  return out;
}

// Parses `text` and applies `reader`, a callable (const Node&) -> Result<T>.
template <typename Reader>
auto read_text(std::string_view text, Reader&& reader) -> decltype(reader(std::declval<Node&>())) {
  auto document = parse(text);
  if (!document) {
    return std::unexpected(std::move(document.error()));
  }
  return reader(document->root());
}

}  // namespace ondrel::json
