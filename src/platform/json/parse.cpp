// `json::parse`: one whole text read into a document by the strict parser.

#include <memory>

#include "platform/json/parser.hpp"
#include "platform/json/read.hpp"
#include "platform/json/storage.hpp"

namespace ondrel::json {

Result<Document> parse(std::string_view text) {
  if (text.size() > detail::MAX_TEXT_BYTES) {
    return fail("input too large");
  }
  auto storage = std::make_unique<detail::Storage>();
  storage->has_positions = true;
  // Decoded strings are never longer than their text, so the buffer is never copied.
  storage->strings.reserve(text.size());
  detail::Parser parser(text);
  if (auto read = parser.build(*storage, 0); !read) {
    return std::unexpected(std::move(read.error()));
  }
  parser.skip_whitespace();
  if (!parser.at_end()) {
    return std::unexpected(parser.error_at_peek("trailing characters"));
  }
  // Most texts are mostly not strings; the room reserved for them goes back.
  std::vector<char>& strings = storage->strings;
  if (strings.size() < strings.capacity() / 2) {
    strings.shrink_to_fit();
  }
  return Document(std::move(storage));
}

}  // namespace ondrel::json
