/*
 * Builds a quoted, printable form of arbitrary bytes in one pass. Each step takes one valid UTF-8
 * sequence or, where there is none, a single byte, so the loop always advances. Valid sequences
 * are copied unchanged unless their code point needs an escape.
 */
#include "platform/quote.hpp"

#include <fmt/format.h>

#include "platform/utf8.hpp"

namespace ondrel {
namespace {

// The code point of a valid sequence of one or two bytes, which covers every control
// character; longer sequences are never controls.
unsigned short_code_point(std::string_view sequence) {
  const auto lead = static_cast<unsigned char>(sequence[0]);
  if (sequence.size() == 1) {
    return lead;
  }
  if (sequence.size() == 2) {
    // Joins five bits of the lead byte with six of the second: C2 85 gives (2 << 6) | 5 = 0x85, a
    // C1 control.
    return ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(sequence[1]) & 0x3Fu);
  }
  // Stands for every longer sequence; it lies above all ranges needs_escape() tests, so the
  // sequence is copied as it is.
  return 0x800;
}

void append_escaped(std::string& out, unsigned code_point) {
  switch (code_point) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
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
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", code_point);
  }
}

bool needs_escape(unsigned code_point) {
  return code_point < 0x20 || code_point == '"' || code_point == '\\' ||
         (code_point >= 0x7F && code_point <= 0x9F);
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  while (!text.empty()) {
    const std::size_t length = utf8::sequence_length(text);
    if (length == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02X}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    const std::string_view sequence = text.substr(0, length);
    const unsigned code_point = short_code_point(sequence);
    if (needs_escape(code_point)) {
      append_escaped(out, code_point);
    } else {
      out.append(sequence);
    }
    text.remove_prefix(length);
  }
  out.push_back('"');
  return out;
}

}  // namespace ondrel
