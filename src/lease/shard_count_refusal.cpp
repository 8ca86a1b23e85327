/*
 * Searches the broker's refusal text for fixed phrases in order, giving none as soon as one is
 * missing, and words the mismatch for the operator.
 */
#include "lease/shard_count_refusal.hpp"

#include <fmt/format.h>

#include <charconv>

#include "rules/shard.hpp"

namespace ondrel {

std::optional<std::uint32_t> group_count_in_refusal(std::string_view text) {
  const std::string argument = fmt::format("inequivalent arg '{}'", SHARD_COUNT_ARGUMENT);
  const std::size_t named = text.find(argument);
  if (named == std::string_view::npos) {
    return std::nullopt;
  }
  constexpr std::string_view current = "but current is ";
  // Starting past the argument's name keeps an earlier "but current is" from being read as this
  // argument's value.
  const std::size_t at = text.find(current, named + argument.size());
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view value = text.substr(at + current.size());
  constexpr std::string_view typed = "the value ";
  if (value.starts_with(typed)) {
    value.remove_prefix(typed.size());
  }
  if (!value.starts_with('\'')) {
    return std::nullopt;
  }
  value.remove_prefix(1);
  std::uint32_t count = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
  // Parsing stops at the first non-digit, which must be the closing quote: 2' gives 2, while 2x'
  // and 0' give none. The end is compared before *end is read, since a text cut off after its
  // digits has nothing there.
  if (error != std::errc{} || end == value.data() || end == value.data() + value.size() ||
      *end != '\'' || count < 1 || count > MAX_SHARDS) {
    return std::nullopt;
  }
  return count;
}

std::string shard_count_mismatch(const std::string& group, std::uint32_t group_count,
                                 std::uint32_t own_count) {
  return fmt::format("Group {} runs {} shards; this instance was started with {}", group,
                     group_count, own_count);
}

}  // namespace ondrel
