#pragma once

#include <functional>
#include <initializer_list>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/cursor.hpp"
#include "platform/json/read.hpp"

// The typed readers of platform/json/read.hpp over a `Cursor`: the same records and lists with
// the same error texts and positions, but a member nobody declared is checked and passed over
// without being built, and a list is read one element at a time. A record or list of any size
// then costs what its readers keep.
//
// Usage, {"data": [record, ...]} where each record is read by a reader of nodes:
//
//   std::vector<Sample> samples;
//   auto read = json::read_stream(text, {}, [&](json::Cursor& cursor) {
//     return json::read_record(cursor, "struct Envelope",
//                              {json::cursor_field("data", samples, [](json::Cursor& list) {
//                                return json::read_list(list, read_sample_from);
//                              })});
//   });
//
// where read_sample_from builds only what it reads of each record:
//
//   Result<Sample> read_sample_from(json::Cursor& cursor) {
//     Sample out;
//     const json::Field fields[] = {json::field("id", out.id)};
//     auto read = json::read_taken_record(cursor, "struct Sample", fields);
//     if (!read) return std::unexpected(std::move(read.error()));
//     return out;
//   }
//
// Faults are found in text order: a bad element early in a list is reported even when the
// text is broken further on, where `read_text` reports the broken syntax first.
namespace ondrel::json {

// A declared field of a record read from a cursor: `read` is called with the cursor at the
// member's value (or the array element) and must read exactly that value.
struct CursorField {
  std::string_view name;
  std::function<Result<void>(Cursor&)> read;
  Presence presence = Presence::Required;
};

// Builds the next value, keeping of an object only the `kept` members, and applies `reader`,
// a callable (const Node&) -> Result<T>, to it.
// The node is the cursor's view: `reader` must not keep it.
template <typename Reader>
auto read_taken(Cursor& cursor, std::span<const std::string_view> kept, Reader&& reader)
    -> decltype(reader(std::declval<const Node&>())) {
  Result<Node> node = cursor.take_view(kept);
  if (!node) {
    return std::unexpected(std::move(node.error()));
  }
  return reader(*node);
}

// The same with the next value built whole.
template <typename Reader>
auto read_taken(Cursor& cursor, Reader&& reader) -> decltype(reader(std::declval<const Node&>())) {
  Result<Node> node = cursor.take_view();
  if (!node) {
    return std::unexpected(std::move(node.error()));
  }
  return reader(*node);
}

// A field read by `reader`: a callable (Cursor&) -> Result<T>, or a reader of nodes, which is
// given the member's value built whole.
template <typename T, typename Reader>
CursorField cursor_field(std::string_view name, T& target, Reader reader,
                         Presence presence = Presence::Required) {
  return CursorField{name,
                     [&target, reader = std::move(reader)](Cursor& cursor) -> Result<void> {
                       auto value = [&] {
                         if constexpr (std::is_invocable_v<const Reader&, Cursor&>) {
                           return reader(cursor);
                         } else {
                           return read_taken(cursor, reader);
                         }
                       }();
                       if (!value) {
                         return std::unexpected(std::move(value.error()));
                       }
                       target = std::move(*value);
                       return {};
                     },
                     presence};
}

// `read_record` of nodes on the next value, built with only the declared members of an object
// (repeats included), so the fields' readers see what they would see in the whole document.
Result<void> read_taken_record(Cursor& cursor, std::string_view name,
                               std::span<const Field> fields);

// `read_record` over a cursor: an object (members in any order, unknown ones passed over, a
// known one given twice refused, missing required ones reported at the closing brace), an
// array of the field values in declared order (extra elements checked, then refused by count),
// or anything else refused as "invalid type: {found}, expected {name}".
Result<void> read_record(Cursor& cursor, std::string_view name,
                         std::span<const CursorField> fields);
Result<void> read_record(Cursor& cursor, std::string_view name,
                         std::initializer_list<CursorField> fields);

namespace detail {
// Reads an array with `item` per element; anything else is "invalid type: {found}, expected
// a sequence".
Result<void> read_sequence(Cursor& cursor, const std::function<Result<void>(Cursor&)>& item);
}  // namespace detail

// `read_list` over a cursor: `reader`, a callable (Cursor&) -> Result<T>, reads each element.
template <typename Reader>
auto read_list(Cursor& cursor, Reader reader)
    -> Result<std::vector<typename decltype(reader(cursor))::value_type>> {
  using Item = typename decltype(reader(cursor))::value_type;
  std::vector<Item> out;
  Result<void> read = detail::read_sequence(cursor, [&](Cursor& item) -> Result<void> {
    auto value = reader(item);
    if (!value) {
      return std::unexpected(std::move(value.error()));
    }
    out.push_back(std::move(*value));
    return {};
  });
  if (!read) {
    return std::unexpected(std::move(read.error()));
  }
  return out;
}

// Reads `text` with `reader`, a callable (Cursor&) -> Result<T> that reads one value, then
// requires only whitespace after it.
template <typename Reader>
auto read_stream(std::string_view text, Cursor::Limits limits, Reader&& reader)
    -> decltype(reader(std::declval<Cursor&>())) {
  Cursor cursor(text, limits);
  auto value = reader(cursor);
  if (!value) {
    return value;
  }
  if (auto end = cursor.finish(); !end) {
    return std::unexpected(std::move(end.error()));
  }
  return value;
}

}  // namespace ondrel::json
