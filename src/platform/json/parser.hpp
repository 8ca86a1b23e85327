#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/read.hpp"
#include "platform/json/storage.hpp"

// The strict grammar behind `parse` and `Cursor`: RFC 8259 only, with positions on every value
// and on every error. Each value is either built into a storage or only checked, by the same
// code, so that a value passed over is refused for exactly what would refuse it when built.
namespace ondrel::json::detail {

struct BuildOptions {
  // When set and the value built is an object, only its members of these names are built; the
  // others are checked and passed over as if absent. Objects inside are built whole.
  std::optional<std::span<const std::string_view>> root_members;
  // The most `Storage::bytes` may reach; the build fails on going over, before it holds much
  // more, and the error names `limit`.
  std::size_t budget = std::numeric_limits<std::size_t>::max();
  std::size_t limit = std::numeric_limits<std::size_t>::max();
};

class Parser {
 public:
  explicit Parser(std::string_view text) noexcept : text_(text) {}

  // Builds the value at the reading position into `storage`; `depth` counts the containers
  // around it, for MAX_DEPTH.
  Result<void> build(Storage& storage, std::size_t depth, const BuildOptions& options = {});
  // Checks the value at the reading position as `build` would, building nothing.
  Result<void> skip(std::size_t depth);

  // The steps of a container read from outside, one element or member at a time. `open`
  // passes the bracket at the reading position, once `check_depth` allowed it; then each
  // `more_*` says whether an element (or member) follows, consuming the separator or the
  // closing bracket. `first` is true for the call straight after `open`.
  Result<void> check_depth(std::size_t depth) const;
  void open() noexcept { ++pos_; }
  Result<bool> more_items(bool first);
  Result<bool> more_members(bool first);
  // A member's name, decoded into `out` (cleared first), and the colon after it; gives the
  // position just after the name's closing quote.
  Result<Position> member_name(std::vector<char>& out);

  void skip_whitespace() noexcept;
  bool at_end() const noexcept { return pos_ >= text_.size(); }
  char peek() const noexcept { return text_[pos_]; }
  Position here() const noexcept { return {line_, pos_ - line_start_}; }
  // The offending byte counts as read, so "x" reports column 1.
  Error error_at_peek(std::string_view message) const;
  Error error_here(std::string_view message) const;

 private:
  Result<void> value(std::size_t depth);
  Result<void> literal(std::string_view word, EntryKind kind, bool flag);
  Result<void> array(std::size_t depth);
  Result<void> object(std::size_t depth);
  Result<bool> member(std::size_t depth);
  Result<bool> filtered_member(std::size_t depth);
  Result<void> name_start();
  Result<void> name_end();
  Result<void> skip_value(std::size_t depth);
  Result<void> string(EntryKind kind);
  Result<void> string_chars(std::vector<char>* out, std::size_t max_out);
  Result<void> escape(std::vector<char>* out);
  Result<char32_t> hex4();
  Result<void> unicode_escape(std::vector<char>* out);
  Result<void> digits();
  Result<void> number();
  Result<void> store_float(std::string_view text, Entry& out) const;

  bool building() const noexcept { return storage_ != nullptr; }
  Entries& entries() noexcept { return storage_->entries; }
  std::size_t open_entry(EntryKind kind);
  void close_entry(std::size_t index);
  Result<void> within_budget() const;
  std::size_t string_budget() const noexcept;
  Error over_budget() const;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  // What is being built; null while a value is only checked.
  Storage* storage_ = nullptr;
  std::optional<std::span<const std::string_view>> root_members_;
  std::size_t root_depth_ = 0;
  std::size_t budget_ = std::numeric_limits<std::size_t>::max();
  std::size_t limit_ = std::numeric_limits<std::size_t>::max();
};

}  // namespace ondrel::json::detail
