/*
 * Appends JSON strings and object members to a caller's buffer. Each member passes through `name`,
 * which writes the separator, the quoted name and the colon, and then its value is appended. Names
 * and string values share `append_string`, which checks the UTF-8 first and then copies the text
 * run by run, escaping between runs.
 */
#include "platform/json/text.hpp"

#include <fmt/format.h>

#include <array>
#include <iterator>

#include "platform/utf8.hpp"

namespace ondrel::json {
namespace {

// What a byte below 0x20 that has no short escape is written as: \u and four lower-case hex
// digits, as write_compact writes it.
void append_control(std::string& out, unsigned char byte) {
  constexpr std::string_view kHex = "0123456789abcdef";
  const std::array<char, 6> escaped = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
  out.append(escaped.data(), escaped.size());
}

void append_escaped(std::string& out, char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    default:
      append_control(out, static_cast<unsigned char>(c));
  }
}

bool needs_escape(char c) {
  // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
  // without the cast.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || c == '"' || c == '\\';
}

}  // namespace

bool append_string(std::string& out, std::string_view text) {
  if (!utf8::is_valid(text)) {
    return false;
  }
  out.push_back('"');
  // Runs without anything to escape, the whole text as a rule, are appended at once.
  std::string_view::size_type start = 0;
  for (std::string_view::size_type i = 0; i < text.size(); ++i) {
    if (needs_escape(text[i])) {
      out.append(text.substr(start, i - start));
      append_escaped(out, text[i]);
      // For a"b the quote at 1 flushes `a` and moves `start` to 2, leaving `b` for the final
      // append.
      start = i + 1;
    }
  }
  out.append(text.substr(start));
  out.push_back('"');
  return true;
}

void ObjectWriter::name(std::string_view name) {
  if (!first_) {
    out_.push_back(',');
  }
  first_ = false;
  append_string(out_, name);
  out_.push_back(':');
}

ObjectWriter& ObjectWriter::string(std::string_view member, std::string_view value) {
  name(member);
  // A refused value has appended nothing, so the replacement text lands directly after the colon.
  if (!append_string(out_, value)) {
    append_string(out_, utf8::lossy(value));
  }
  return *this;
}

ObjectWriter& ObjectWriter::number(std::string_view member, std::int64_t value) {
  name(member);
  fmt::format_to(std::back_inserter(out_), "{}", value);
  return *this;
}

ObjectWriter& ObjectWriter::number(std::string_view member, std::uint64_t value) {
  name(member);
  fmt::format_to(std::back_inserter(out_), "{}", value);
  return *this;
}

}  // namespace ondrel::json
