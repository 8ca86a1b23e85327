/*
 * Reads records and lists straight from a cursor, so that a value is built only where a reader
 * takes it. Each entry point asks the cursor what comes next and passes the matching container to
 * a callback per member or element; any other kind becomes an invalid type error. The cursor's
 * place in the text is the shared state: each callback must consume exactly one value, by a
 * field's reader or by a skip, before the walk goes on.
 */
#include "platform/json/stream.hpp"

#include <fmt/format.h>

#include <vector>

namespace ondrel::json {
namespace {

// The error of a value that is not the container expected, read (an object only checked) so
// that the error stands where reading of the value stopped, as it does for a node.
Error not_a(Cursor& cursor, Cursor::Next next, std::string_view what) {
  // An object is described by the fixed word "map", so it need not be built. If the value itself
  // is malformed, its syntax error is returned in place of the type error.
  if (next == Cursor::Next::Object) {
    Result<void> skipped = cursor.skip();
    if (!skipped) {
      return std::move(skipped.error());
    }
    return error_at(cursor.position(), invalid_type("map", what));
  }
  Result<Node> value = cursor.take_view();
  if (!value) {
    return std::move(value.error());
  }
  return error_at(*value, invalid_type(describe(*value), what));
}

// A result equal to `fields.size()` means the name is not declared; callers must test for it
// before indexing.
std::size_t index_of(std::span<const CursorField> fields, std::string_view name) {
  std::size_t index = 0;
  while (index < fields.size() && fields[index].name != name) {
    ++index;
  }
  return index;
}

Result<void> read_members(Cursor& cursor, std::span<const CursorField> fields) {
  std::vector<bool> seen(fields.size(), false);
  Result<void> read = cursor.members([&](std::string_view name, Position name_end) {
    const std::size_t index = index_of(fields, name);
    if (index == fields.size()) {
      return cursor.skip();
    }
    // Refused before the repeated value is read, so the error stands just after the second name.
    // Repeats of undeclared members never get here.
    if (seen[index]) {
      return Result<void>(std::unexpected(error_at(name_end, duplicate_field(name))));
    }
    seen[index] = true;
    return fields[index].read(cursor);
  });
  if (!read) {
    return read;
  }
  // Absence is known only once the whole object has been read. Going by declared order makes the
  // first missing field the one reported, whatever the input order.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].presence == Presence::Required) {
      return std::unexpected(error_at(cursor.position(), missing_field(fields[i].name)));
    }
  }
  return {};
}

Result<void> read_items(Cursor& cursor, std::string_view name,
                        std::span<const CursorField> fields) {
  std::size_t given = 0;
  // Elements beyond the declared fields are still skipped one by one, which checks them and lets
  // the error give the full count.
  Result<void> read = cursor.items([&] {
    const std::size_t position = given++;
    return position < fields.size() ? fields[position].read(cursor) : cursor.skip();
  });
  if (!read) {
    return read;
  }
  // With three fields, the last optional, two elements pass, while one gives "invalid length 1,
  // expected {name} with 3 elements": the number counts optional fields too.
  for (std::size_t i = given; i < fields.size(); ++i) {
    if (fields[i].presence == Presence::Required) {
      return std::unexpected(
          error_at(cursor.position(),
                   invalid_length(given, fmt::format("{} with {} elements", name, fields.size()))));
    }
  }
  if (given > fields.size()) {
    return std::unexpected(
        error_at(cursor.position(), invalid_length(given, "fewer elements in array")));
  }
  return {};
}

}  // namespace

Result<void> read_taken_record(Cursor& cursor, std::string_view name,
                               std::span<const Field> fields) {
  std::vector<std::string_view> names;
  names.reserve(fields.size());
  for (const Field& field : fields) {
    names.push_back(field.name);
  }
  // The names filter only objects; a value of another kind is refused by `read_record` below. The
  // node is a view into the cursor, so it is used up before the cursor moves again.
  Result<Node> node = cursor.take_view(names);
  if (!node) {
    return std::unexpected(std::move(node.error()));
  }
  return read_record(*node, name, fields);
}

Result<void> read_record(Cursor& cursor, std::string_view name,
                         std::span<const CursorField> fields) {
  Result<Cursor::Next> next = cursor.next();
  if (!next) {
    return std::unexpected(std::move(next.error()));
  }
  switch (*next) {
    case Cursor::Next::Object:
      return read_members(cursor, fields);
    case Cursor::Next::Array:
      return read_items(cursor, name, fields);
    case Cursor::Next::Other:
      break;
  }
  return std::unexpected(not_a(cursor, *next, name));
}

Result<void> read_record(Cursor& cursor, std::string_view name,
                         std::initializer_list<CursorField> fields) {
  // The list's backing array outlives this call, so the span stays valid while the fields are
  // read.
  return read_record(cursor, name, std::span<const CursorField>(fields.begin(), fields.size()));
}

namespace detail {

Result<void> read_sequence(Cursor& cursor, const std::function<Result<void>(Cursor&)>& item) {
  Result<Cursor::Next> next = cursor.next();
  if (!next) {
    return std::unexpected(std::move(next.error()));
  }
  if (*next != Cursor::Next::Array) {
    return std::unexpected(not_a(cursor, *next, "a sequence"));
  }
  return cursor.items([&] { return item(cursor); });
}

}  // namespace detail
}  // namespace ondrel::json
