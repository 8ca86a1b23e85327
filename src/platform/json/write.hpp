#pragma once

#include <cstddef>
#include <string>

#include "platform/error.hpp"
#include "platform/json/value.hpp"

// Compact JSON text of free-form values: no whitespace, object members in byte order of their
// names (the order `Value` keeps them in).
namespace ondrel::json {

// The writer recurses once per nesting level; deeper values are refused rather than risking
// the stack of whichever thread writes them.
inline constexpr std::size_t MAX_WRITTEN_DEPTH = 512;

// Fails when a string in the value is not valid UTF-8 or the value nests deeper than
// MAX_WRITTEN_DEPTH.
Result<std::string> write_compact(const Value& value);

// For log lines and error texts: the compact text, or "<invalid>" when it cannot be written.
std::string compact_json(const Value& value);

}  // namespace ondrel::json
