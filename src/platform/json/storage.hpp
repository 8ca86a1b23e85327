#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/json/read.hpp"

// How a `Document` keeps its values: 16 bytes per value in document order, where a container
// is followed by its contents, and the decoded strings together in one buffer. Entries live in
// fixed blocks, so a growing document never copies them and never holds more than one block
// it does not use: reading costs a bounded multiple of its input. Shared by the parser and the
// conversions; no other module sees it.
namespace ondrel::json::detail {

// The kinds of `Node::Kind` plus the name of an object member, which is stored as its own
// entry just before the member's value.
enum class EntryKind : std::uint8_t {
  Null,
  Boolean,
  Integer,
  Unsigned,
  Float,
  String,
  Array,
  Object,
  Name,
};

// Lines and columns share their 32 bits with the kind, which bounds the text a document is
// read from.
inline constexpr std::size_t MAX_TEXT_BYTES = (std::size_t(1) << 28) - 1;

// Trivial, so that a block of them is allocated without being written: a document taken from a
// large text is often a few entries in a block of 1,024. `Entries` zeroes each one it hands out.
struct Entry {
  // Where the value ends, when the document has positions.
  std::uint32_t line : 28;
  EntryKind kind : 4;
  std::uint32_t column;
  union {
    std::int64_t integer;
    std::uint64_t unsigned_integer;
    double floating;
    bool boolean;
    struct {
      std::uint32_t offset;
      std::uint32_t length;
    } text;  // of a string or a name, in Storage::strings
    struct {
      std::uint32_t count;  // elements or members
      std::uint32_t span;   // entries of the value, itself and its contents included
    } container;
  };

  bool is_container() const noexcept {
    return kind == EntryKind::Array || kind == EntryKind::Object;
  }
  std::uint32_t span() const noexcept { return is_container() ? container.span : 1; }
};

// A sequence of entries that grows block by block and keeps every entry where it was put.
class Entries {
 public:
  std::size_t size() const noexcept { return size_; }
  Entry& operator[](std::size_t index) noexcept { return blocks_[index / kBlock][index % kBlock]; }
  const Entry& operator[](std::size_t index) const noexcept {
    return blocks_[index / kBlock][index % kBlock];
  }
  // A zeroed entry: null, at no position.
  Entry& emplace_back() {
    if (size_ == capacity()) {
      blocks_.push_back(std::make_unique_for_overwrite<Entry[]>(kBlock));
    }
    Entry& entry = (*this)[size_++];
    entry = Entry{};
    return entry;
  }
  // Gives back the last entry; its block stays, to be filled again.
  void pop_back() noexcept { --size_; }
  std::size_t capacity() const noexcept { return blocks_.size() * kBlock; }
  // Empty again, every block kept for reuse.
  void clear() noexcept { size_ = 0; }

 private:
  static constexpr std::size_t kBlock = 1024;
  std::vector<std::unique_ptr<Entry[]>> blocks_;
  std::size_t size_ = 0;
};

struct Storage {
  Entries entries;
  std::vector<char> strings;
  bool has_positions = false;

  std::string_view text(const Entry& entry) const noexcept {
    return {strings.data() + entry.text.offset, entry.text.length};
  }
  // What the document holds, as a reader's bound counts it: its entries and decoded strings.
  std::size_t bytes() const noexcept { return entries.size() * sizeof(Entry) + strings.size(); }
};

}  // namespace ondrel::json::detail
