#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/json_read.hpp"

// How a `Document` keeps its values: one flat array in document order, where a container is
// followed by its contents, so a whole document costs two allocations and about 32 bytes per
// value. Shared by the parser and the conversions; no other module sees it.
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

struct Entry {
  EntryKind kind = EntryKind::Null;
  bool boolean = false;
  std::uint32_t count = 0;  // elements or members of a container
  std::uint32_t span = 1;   // entries of this value, itself and its contents included
  std::uint32_t line = 0;   // where the value ends, when the document has positions
  std::uint32_t column = 0;
  union {
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer;
    double floating;
    struct {
      std::uint32_t offset;
      std::uint32_t length;
    } text;  // of a string or a name, in Storage::strings
  };
};

struct Storage {
  std::vector<Entry> entries;
  std::vector<char> strings;
  bool has_positions = false;

  std::string_view text(const Entry& entry) const noexcept {
    return {strings.data() + entry.text.offset, entry.text.length};
  }
};

}  // namespace ondrel::json::detail
