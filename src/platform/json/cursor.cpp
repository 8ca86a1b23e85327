/*
 * Reads a JSON text value by value through one Parser, whose place in the text all operations
 * share. next only peeks; items and members open a container and hand control to a callback that
 * must consume each value through the same cursor; skip and the take family consume a value
 * outright. depth_ counts the containers now open and goes to the parser with each value, so
 * nesting adds up across callbacks. Every take ends in build, which charges one running budget.
 */
#include "platform/json/cursor.hpp"

#include <algorithm>
#include <memory>

#include "platform/json/parser.hpp"
#include "platform/json/storage.hpp"

namespace ondrel::json {
namespace {

// Entries keep their line in 28 bits. Only a text longer than a document may be read from
// can have more lines, so only such a text is counted.
bool has_too_many_lines(std::string_view text) {
  // A text of n newlines has n + 1 lines, so 268,435,455 newlines already make 2^28 lines and are
  // refused; one fewer passes.
  constexpr std::size_t kMaxLines = (std::size_t(1) << 28) - 1;
  if (text.size() <= detail::MAX_TEXT_BYTES) {
    return false;
  }
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= kMaxLines;
}

}  // namespace

// A constructor cannot return an error, so the verdict is kept for readable to report.
Cursor::Cursor(std::string_view text, Limits limits)
    : parser_(std::make_unique<detail::Parser>(text)),
      limits_(limits),
      too_large_(text.size() > MAX_TEXT_BYTES || has_too_many_lines(text)) {}

// Defined here, where Parser and Storage are complete types, as unique_ptr needs to destroy them.
Cursor::~Cursor() = default;

Result<void> Cursor::readable() const {
  if (too_large_) {
    return fail("input too large");
  }
  return {};
}

Result<Cursor::Next> Cursor::next() {
  if (auto ok = readable(); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  parser_->skip_whitespace();
  if (parser_->at_end()) {
    return std::unexpected(parser_->error_here("EOF while parsing a value"));
  }
  switch (parser_->peek()) {
    case '{':
      return Next::Object;
    case '[':
      return Next::Array;
    default:
      return Next::Other;
  }
}

Result<void> Cursor::items(const std::function<Result<void>()>& item) {
  Result<Next> kind = next();
  if (!kind) {
    return std::unexpected(std::move(kind.error()));
  }
  if (*kind != Next::Array) {
    return std::unexpected(parser_->error_at_peek("expected `[`"));
  }
  if (auto ok = parser_->check_depth(depth_ + 1); !ok) {
    return ok;
  }
  parser_->open();
  ++depth_;
  Result<void> read;
  // read carries the first failure, from more_items or from item, and the loop condition stops on
  // it. For [1,2], item runs twice and the third more_items call ends the loop. depth_ is restored
  // either way.
  for (bool first = true; read; first = false) {
    Result<bool> more = parser_->more_items(first);
    if (!more) {
      read = std::unexpected(std::move(more.error()));
    } else if (!*more) {
      break;
    } else {
      read = item();
    }
  }
  --depth_;
  return read;
}

Result<void> Cursor::members(
    const std::function<Result<void>(std::string_view name, Position name_end)>& member) {
  Result<Next> kind = next();
  if (!kind) {
    return std::unexpected(std::move(kind.error()));
  }
  if (*kind != Next::Object) {
    return std::unexpected(parser_->error_at_peek("expected `{`"));
  }
  if (auto ok = parser_->check_depth(depth_ + 1); !ok) {
    return ok;
  }
  parser_->open();
  ++depth_;
  // Arrays leave gaps: in {"items":[{"id":1}]} the outer object uses buffer 0 and the inner one
  // buffer 2. Growing moves the vectors but not their heap bytes, so a name an outer callback
  // still holds stays valid.
  if (names_.size() < depth_) {
    names_.resize(depth_);
  }
  Result<void> read;
  for (bool first = true; read; first = false) {
    Result<bool> more = parser_->more_members(first);
    if (!more) {
      read = std::unexpected(std::move(more.error()));
      break;
    }
    if (!*more) {
      break;
    }
    // Looked up anew for each member, since the last callback may have grown names_.
    std::vector<char>& name = names_[depth_ - 1];
    Result<Position> name_end = parser_->member_name(name);
    if (!name_end) {
      read = std::unexpected(std::move(name_end.error()));
    } else {
      read = member(std::string_view(name.data(), name.size()), *name_end);
    }
  }
  --depth_;
  return read;
}

Result<void> Cursor::skip() {
  if (auto ok = readable(); !ok) {
    return ok;
  }
  return parser_->skip(depth_);
}

Result<Document> Cursor::take() {
  return take_document(std::nullopt);
}

Result<Document> Cursor::take(std::span<const std::string_view> kept) {
  return take_document(kept);
}

Result<Node> Cursor::take_view() {
  return take_into_scratch(std::nullopt);
}

Result<Node> Cursor::take_view(std::span<const std::string_view> kept) {
  return take_into_scratch(kept);
}

Result<void> Cursor::build(detail::Storage& storage,
                           const std::optional<std::span<const std::string_view>>& kept) {
  if (auto ok = readable(); !ok) {
    return ok;
  }
  storage.has_positions = true;
  // The budget is what earlier takes left: with a limit of 100 and 60 kept, 40. The comparison
  // keeps the unsigned subtraction from wrapping.
  const std::size_t limit = limits_.max_kept_bytes;
  const detail::BuildOptions options{
      .root_members = kept,
      .budget = limit > kept_bytes_ ? limit - kept_bytes_ : 0,
      .limit = limit,
  };
  if (auto built = parser_->build(storage, depth_, options); !built) {
    return built;
  }
  // Charged only on success, and for take_view too, though its storage is reused.
  kept_bytes_ += storage.bytes();
  return {};
}

Result<Document> Cursor::take_document(
    const std::optional<std::span<const std::string_view>>& kept) {
  auto storage = std::make_unique<detail::Storage>();
  if (auto built = build(*storage, kept); !built) {
    return std::unexpected(std::move(built.error()));
  }
  return Document(std::move(storage));
}

Result<Node> Cursor::take_into_scratch(
    const std::optional<std::span<const std::string_view>>& kept) {
  if (!scratch_) {
    scratch_ = std::make_unique<detail::Storage>();
  }
  // Clearing keeps the capacity for reuse, but invalidates the node from the previous call.
  scratch_->entries.clear();
  scratch_->strings.clear();
  if (auto built = build(*scratch_, kept); !built) {
    return std::unexpected(std::move(built.error()));
  }
  return Node(scratch_.get(), 0);
}

Position Cursor::position() const noexcept {
  return parser_->here();
}

Result<void> Cursor::finish() {
  if (auto ok = readable(); !ok) {
    return ok;
  }
  parser_->skip_whitespace();
  if (!parser_->at_end()) {
    return std::unexpected(parser_->error_at_peek("trailing characters"));
  }
  return {};
}

}  // namespace ondrel::json
