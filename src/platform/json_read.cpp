/*
 * Builds the wording of the reader's errors from a described value and an expectation. `describe`
 * names what was found, and the small formatters set that text into a fixed sentence. None of them
 * adds a position, so the same text serves input with and without one.
 */
#include "platform/json_read.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace ondrel::json {
namespace {

// Floating point values are shown in their shortest round-trip form without an exponent and
// always with a decimal point, so 5.0 and 1e3 read as "5.0" and "1000.0".
std::string float_text(double value) {
  if (!std::isfinite(value)) {
    // NaN is the one value unequal to itself; what remains is an infinity, told apart by sign.
    return value != value ? "NaN" : (value > 0 ? "inf" : "-inf");
  }
  // Fixed notation can be long: the largest double takes 309 digits, and the tiniest need over 300
  // zeros after the point. 512 bytes hold either.
  char buffer[512];
  const auto [end, status] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text = status == std::errc() ? std::string(buffer, end) : fmt::format("{}", value);
  // The shortest form of a whole number has no point: 5.0 comes out as "5" and becomes "5.0",
  // which keeps it distinct from an integer in the error.
  if (text.find('.') == std::string::npos) {
    text.append(".0");
  }
  return text;
}

}  // namespace

std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Value::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    // Signed and unsigned storage share the word "integer", but each is fetched as its own type so
    // that values above the signed maximum print correctly.
    case Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Value::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Value::value_t::string: {
      // Quoted and escaped the way a debugging print of the text shows it.
      std::string out = "string \"";
      for (const char c : value.get_ref<const std::string&>()) {
        switch (c) {
          case '"': out.append("\\\""); break;
          case '\\': out.append("\\\\"); break;
          case '\n': out.append("\\n"); break;
          case '\r': out.append("\\r"); break;
          case '\t': out.append("\\t"); break;
          default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
              out.append(fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c)));
            } else {
              out.push_back(c);
            }
        }
      }
      out.push_back('"');
      return out;
    }
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    case Value::value_t::binary: return "byte array";
    case Value::value_t::discarded: return "unit value";
  }
  return "unit value";
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}

// `found` goes in without quotes because `describe` has already added them, as in "invalid type:
// integer `5`, expected a sequence".
std::string invalid_type(std::string_view found, std::string_view what) {
  return fmt::format("invalid type: {}, expected {}", found, what);
}

std::string invalid_value(std::string_view found, std::string_view what) {
  return fmt::format("invalid value: {}, expected {}", found, what);
}

std::string invalid_length(std::size_t length, std::string_view what) {
  return fmt::format("invalid length {}, expected {}", length, what);
}

std::string unknown_variant(std::string_view value, std::string_view what) {
  return fmt::format("unknown variant `{}`, expected {}", value, what);
}

}  // namespace ondrel::json
