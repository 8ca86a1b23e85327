/*
 * Converts a shard to and from its k/n text, checking the form first and the ranges afterwards.
 */
#include "rules/shard.hpp"

#include <fmt/format.h>

#include <charconv>

namespace ondrel {
namespace {

// A whole number of at most four digits, without sign or spaces.
bool read_number(std::string_view text, std::uint32_t& value) {
  // Four digits are enough for MAX_SHARDS and cannot overflow the value.
  if (text.empty() || text.size() > 4) {
    return false;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

Result<Shard> Shard::parse(std::string_view text) {
  // Splits at the first slash; in "1/2/3" the rest, "2/3", then fails as a number.
  const std::size_t slash = text.find('/');
  Shard shard;
  if (slash == std::string_view::npos || !read_number(text.substr(0, slash), shard.index) ||
      !read_number(text.substr(slash + 1), shard.count)) {
    return fail(fmt::format("'{}' is not of the form k/n", text));
  }
  // The count is checked first because it bounds the index: "0/0" fails here, "5/4" below.
  if (shard.count < 1 || shard.count > MAX_SHARDS) {
    return fail(
        fmt::format("the number of shards must be from 1 to {}, not {}", MAX_SHARDS, shard.count));
  }
  if (shard.index < 1 || shard.index > shard.count) {
    return fail(fmt::format("shard {} is not one of 1 to {}", shard.index, shard.count));
  }
  return shard;
}

std::string Shard::label() const {
  return fmt::format("{}/{}", index, count);
}

}  // namespace ondrel
