/*
 * Turns parsed nodes into typed C++ values and words the errors for those that do not fit.
 * `read_record` takes a record either as an object, matched by name, or as an array, matched by
 * position, and hands each matching value to the reader held by its `Field`. The `field` overloads
 * choose that reader from the target's type. A reader that refuses a node describes what it found,
 * says what it expected and lets `error_at` append the position. The first error ends the read,
 * and targets filled before it are not restored.
 */
#include "platform/json/read.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/quote.hpp"

namespace ondrel::json {
namespace {

// Floating point values are shown in their shortest round-trip digits without an exponent and
// always with a decimal point, so 5.0, 1e3 and 2^64 read as "5.0", "1000.0" and
// "18446744073709552000.0". The fixed format of to_chars would print the exact binary value
// of large numbers instead, so the shortest scientific form is expanded here.
std::string float_text(double value) {
  // NaN is the one value that differs from itself, which separates it from the infinities.
  if (!std::isfinite(value)) {
    return value != value ? "NaN" : (value > 0 ? "inf" : "-inf");
  }
  // Ample room: the shortest scientific form of a double takes at most 24 characters, as in
  // "-1.7976931348623157e+308".
  char buffer[64];
  const auto [end, status] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (status != std::errc()) {
    return fmt::format("{}", value);
  }
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = text.find('e');
  const bool negative = text.front() == '-';
  std::string digits;
  // Keeps only the mantissa's digits, without sign or point: 125.0 arrives as "1.25e+02" and
  // leaves "125".
  for (const char c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') {
      digits.push_back(c);
    }
  }
  int exponent = 0;
  // `from_chars` does not accept a plus sign, so it is skipped; a minus is left for it to read.
  const char* exponent_first = text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0);
  std::from_chars(exponent_first, text.data() + text.size(), exponent);
  // The decimal point goes after `point` digits of `digits`.
  const long point = 1L + exponent;
  std::string out = negative ? "-" : "";
  if (point <= 0) {
    // 0.05 is "5e-02", so `point` is -1: one zero goes between "0." and "5".
    out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // 1000.0 is "1e+03", so `point` is 4: three zeros pad the "1", then ".0" is added. Zero itself
    // has `point` 1 and gives "0.0".
    out.append(digits).append(static_cast<std::size_t>(point) - digits.size(), '0').append(".0");
  } else {
    // 12.5 is "1.25e+01", so `point` is 2 and "125" splits into "12" and "5".
    const auto split = static_cast<std::size_t>(point);
    out.append(digits, 0, split).append(".").append(digits, split);
  }
  return out;
}

}  // namespace

// Signed and unsigned numbers are both called "integer", as the difference is only one of storage.
// Arrays and objects are named by shape alone, so their contents do not end up in a message.
std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Value::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Value::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Value::value_t::string:
      return "string " + debug_quote(value.get_ref<const std::string&>());
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    case Value::value_t::binary:
      return "byte array";
    case Value::value_t::discarded:
      return "unit value";
  }
  return "unit value";
}

// Uses the same words as the overload for `Value`, so a message reads alike for either form. Keep
// the two in step when changing one.
std::string describe(const Node& node) {
  switch (node.kind()) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Boolean:
      return fmt::format("boolean `{}`", node.boolean());
    case Node::Kind::Integer:
      return fmt::format("integer `{}`", node.integer());
    case Node::Kind::Unsigned:
      return fmt::format("integer `{}`", node.unsigned_integer());
    case Node::Kind::Float:
      return fmt::format("floating point `{}`", float_text(node.floating()));
    case Node::Kind::String:
      return "string " + debug_quote(node.string());
    case Node::Kind::Array:
      return "sequence";
    case Node::Kind::Object:
      return "map";
  }
  return "unit value";
}

std::string missing_field(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}

std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}

std::string invalid_type(std::string_view found, std::string_view what) {
  return fmt::format("invalid type: {}, expected {}", found, what);
}

// For a value of the right type that is out of range, where `invalid_type` is for the wrong type:
// `read_i64` uses both.
std::string invalid_value(std::string_view found, std::string_view what) {
  return fmt::format("invalid value: {}, expected {}", found, what);
}

std::string invalid_length(std::size_t length, std::string_view what) {
  return fmt::format("invalid length {}, expected {}", length, what);
}

std::string unknown_variant(std::string_view value, std::string_view what) {
  return fmt::format("unknown variant `{}`, expected {}", value, what);
}

Error error_at(const std::optional<Position>& position, std::string text) {
  // Without a position the text stands alone, with no placeholder for line and column.
  if (position) {
    text.append(fmt::format(" at line {} column {}", position->line, position->column));
  }
  return Error(std::move(text));
}

Error error_at(const Node& node, std::string text) {
  // Errors about a node point to where its value ends, not to where it starts.
  return error_at(node.end(), std::move(text));
}

// The parser stores integers without a minus as Unsigned, so an ordinary 5 comes through that case
// and needs the range check. Floats are refused even when whole, such as 5.0.
Result<std::int64_t> read_i64(const Node& node) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  switch (node.kind()) {
    case Node::Kind::Integer:
      return node.integer();
    case Node::Kind::Unsigned:
      // 9223372036854775807 passes; one more is refused, as the cast below would turn it negative.
      if (node.unsigned_integer() > kMax) {
        return std::unexpected(error_at(node, invalid_value(describe(node), "i64")));
      }
      return static_cast<std::int64_t>(node.unsigned_integer());
    default:
      return std::unexpected(error_at(node, invalid_type(describe(node), "i64")));
  }
}

Result<bool> read_bool(const Node& node) {
  if (node.kind() != Node::Kind::Boolean) {
    return std::unexpected(error_at(node, invalid_type(describe(node), "a boolean")));
  }
  return node.boolean();
}

Result<std::string> read_string(const Node& node) {
  if (node.kind() != Node::Kind::String) {
    return std::unexpected(error_at(node, invalid_type(describe(node), "a string")));
  }
  // Copied out, so the result does not depend on the document staying alive.
  return std::string(node.string());
}

Result<Value> read_any(const Node& node) {
  return to_value(node);
}

Result<std::optional<Value>> read_optional_any(const Node& node) {
  if (node.kind() == Node::Kind::Null) {
    // A null gives an empty optional, not a `Value` that holds null.
    return std::optional<Value>();
  }
  return std::optional<Value>(to_value(node));
}

Field field(std::string_view name, std::int64_t& target, Presence presence) {
  return field(name, target, read_i64, presence);
}

Field field(std::string_view name, bool& target, Presence presence) {
  return field(name, target, read_bool, presence);
}

Field field(std::string_view name, std::string& target, Presence presence) {
  return field(name, target, read_string, presence);
}

Field field(std::string_view name, Value& target, Presence presence) {
  return field(name, target, read_any, presence);
}

Field field(std::string_view name, std::optional<Value>& target) {
  // There is no presence to choose here: the member may always be left out.
  return field(name, target, read_optional_any, Presence::Optional);
}

Result<void> read_record_members(const Node& object, std::span<const Field> fields) {
  std::vector<bool> seen(fields.size(), false);
  for (const Member member : object.members()) {
    std::size_t index = 0;
    while (index < fields.size() && fields[index].name != member.name) {
      ++index;
    }
    if (index == fields.size()) {
      // Members that match no field are ignored, even when they are repeated.
      continue;
    }
    // Checked before reading, so a repeated member does not overwrite the first value. The error
    // points at the end of the second name.
    if (seen[index]) {
      return std::unexpected(error_at(member.name_end, duplicate_field(member.name)));
    }
    seen[index] = true;
    if (auto read = fields[index].read(member.value); !read) {
      return read;
    }
  }
  // Runs after the members have been read, so a bad value is reported ahead of a missing one. Of
  // several missing fields, the first in `fields` is named.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].presence == Presence::Required) {
      return std::unexpected(error_at(object, missing_field(fields[i].name)));
    }
  }
  return {};
}

Result<void> read_record_items(const Node& array, std::size_t skip, std::string_view name,
                               std::span<const Field> fields) {
  // Elements left after the first `skip`; an array shorter than that counts as 0, where the
  // subtraction would wrap.
  const std::size_t given = array.size() > skip ? array.size() - skip : 0;
  std::size_t position = 0;
  for (const Node item : array.items()) {
    // With `skip` 1, element 1 goes to `fields[0]`. Elements before the window or beyond the last
    // field are stepped over unread.
    if (position >= skip && position - skip < fields.size()) {
      if (auto read = fields[position - skip].read(item); !read) {
        return read;
      }
    }
    ++position;
  }
  // Starts at the first field that got no element. Optional ones may be left out, so the array is
  // too short only if a required one is among them.
  for (std::size_t i = given; i < fields.size(); ++i) {
    if (fields[i].presence == Presence::Required) {
      return std::unexpected(error_at(
          array, invalid_length(given, fmt::format("{} with {} elements", name, fields.size()))));
    }
  }
  // Unlike unknown members of an object, surplus elements are an error. It is raised only after
  // the fields were read, so a bad element is reported first.
  if (given > fields.size()) {
    return std::unexpected(error_at(array, invalid_length(given, "fewer elements in array")));
  }
  return {};
}

Result<void> read_record(const Node& node, std::string_view name, std::span<const Field> fields) {
  switch (node.kind()) {
    case Node::Kind::Object:
      return read_record_members(node, fields);
    case Node::Kind::Array:
      return read_record_items(node, 0, name, fields);
    default:
      return std::unexpected(error_at(node, invalid_type(describe(node), name)));
  }
}

Result<void> read_record(const Node& node, std::string_view name,
                         std::initializer_list<Field> fields) {
  // The span only views the list's array, which lives until the end of the caller's full
  // expression and so outlasts this call.
  return read_record(node, name, std::span<const Field>(fields.begin(), fields.size()));
}

}  // namespace ondrel::json
