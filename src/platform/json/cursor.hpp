#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/read.hpp"

// Reading a large JSON text front to back, building only the values asked for: the rest is
// checked as strictly as `parse` checks it (same error texts, same positions) but never built,
// so reading costs memory in proportion to what is kept, not to the text.
//
// Usage, the ids of {"items": [{"id": 1, "blob": ...}, ...]} without building the blobs:
//
//   json::Cursor cursor(text);
//   auto next = cursor.next();            // checks that a value follows
//   cursor.members([&](std::string_view name, json::Position) -> Result<void> {
//     if (name != "items") return cursor.skip();
//     return cursor.items([&]() -> Result<void> {
//       constexpr std::string_view kKept[] = {"id"};
//       auto item = cursor.take(kKept);   // {"id": 1}, "blob" checked and passed over
//       ...
//     });
//   });
//   cursor.finish();
//
// The typed readers over a cursor (platform/json/stream.hpp) do this for records and lists.
namespace ondrel::json {

namespace detail {
class Parser;
struct Storage;
}  // namespace detail

// Bounds what the documents taken from one text hold, all together (16 bytes per value and
// member name, plus their decoded strings), so that a text built to blow up once read cannot
// exhaust memory.
struct CursorLimits {
  std::size_t max_kept_bytes = std::numeric_limits<std::size_t>::max();
};

class Cursor {
 public:
  using Limits = CursorLimits;

  // Texts up to MAX_TEXT_BYTES, and of fewer than 2^28 lines; longer ones fail every read with
  // "input too large". The text must outlive the cursor; taken documents do not need it.
  explicit Cursor(std::string_view text, Limits limits = {});
  ~Cursor();
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // Positions are kept in 32 bits, which bounds the text.
  static constexpr std::size_t MAX_TEXT_BYTES = std::numeric_limits<std::uint32_t>::max();

  enum class Next { Object, Array, Other };

  // What the next value is, reading only the whitespace before it; fails at the end of the
  // text or where no value starts.
  Result<Next> next();

  // The next value, an array: `item` is called with the cursor at each element, and must read
  // exactly that element with one of the reading operations here. The first failure ends it.
  Result<void> items(const std::function<Result<void>()>& item);

  // The next value, an object: `member` is called for each member in input order with its
  // decoded name (valid during the call) and the position just after the name, the cursor at
  // its value, which `member` must read.
  Result<void> members(
      const std::function<Result<void>(std::string_view name, Position name_end)>& member);

  // Checks the next value and builds none of it.
  Result<void> skip();

  // Builds the next value as `parse` would, with positions counted from the start of the text.
  Result<Document> take();
  // The same, but of an object only the members named in `kept` are built (repeats included);
  // the others are checked and left out, as if absent. Any other value is built whole.
  Result<Document> take(std::span<const std::string_view> kept);

  // As `take`, but built into the cursor's own storage, reused from one value to the next: the
  // node is valid until the next `take_view` or the cursor's end. Reading many small records,
  // each read at once, this allocates nothing once the storage has grown to the largest.
  Result<Node> take_view();
  Result<Node> take_view(std::span<const std::string_view> kept);

  // Just after the last value, bracket or name read.
  Position position() const noexcept;

  // Only whitespace may follow: "trailing characters" otherwise.
  Result<void> finish();

  // What the documents taken so far held, as Limits counts it.
  std::size_t kept_bytes() const noexcept { return kept_bytes_; }

 private:
  Result<void> readable() const;
  Result<void> build(detail::Storage& storage,
                     const std::optional<std::span<const std::string_view>>& kept);
  Result<Document> take_document(const std::optional<std::span<const std::string_view>>& kept);
  Result<Node> take_into_scratch(const std::optional<std::span<const std::string_view>>& kept);

  std::unique_ptr<detail::Parser> parser_;
  Limits limits_;
  bool too_large_ = false;
  std::size_t depth_ = 0;
  std::size_t kept_bytes_ = 0;
  // Member names of the objects being read, one buffer per depth, so that reading an inner
  // object leaves the names of the outer ones alone.
  std::vector<std::vector<char>> names_;
  // What take_view builds into.
  std::unique_ptr<detail::Storage> scratch_;
};

}  // namespace ondrel::json
