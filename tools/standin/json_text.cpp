/*
 * Writes text as JSON strings, and wraps a message into an error object. The input is taken from
 * the front, one escaped character, valid UTF-8 sequence or bad byte at a time.
 */
#include "json_text.hpp"

#include <fmt/format.h>

#include "platform/utf8.hpp"

namespace standin {
namespace {

void append_escaped(std::string& out, char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      break;
    case '\\':
      out.append("\\\\");
      break;
    case '\n':
      out.append("\\n");
      break;
    case '\r':
      out.append("\\r");
      break;
    case '\t':
      out.append("\\t");
      break;
    default:
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned char>(c));
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  while (!text.empty()) {
    // Without the cast, bytes from 0x80 up could be negative and pass for control characters.
    const auto byte = static_cast<unsigned char>(text.front());
    if (byte < 0x20 || byte == '"' || byte == '\\') {
      append_escaped(out, text.front());
      text.remove_prefix(1);
      continue;
    }
    const std::size_t length = ondrel::utf8::sequence_length(text);
    // Only a single byte is dropped, so valid text right after a bad byte survives and the loop
    // still advances.
    if (length == 0) {
      out.append("\\ufffd");
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  out.push_back('"');
}

std::string error_body(std::string_view message) {
  std::string body = R"({"error":)";
  append_json_string(body, message);
  body.push_back('}');
  return body;
}

}  // namespace standin
