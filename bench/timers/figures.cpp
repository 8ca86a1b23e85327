/*
 * Keeps named numbers in the order they were first set and turns them into text and back. Lookups
 * scan the list from the front. serialise and parse must agree on the line format, as one reads
 * what the other writes.
 */
#include "figures.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <sstream>

namespace timerbench {

void Figures::set(std::string_view name, double value) {
  auto same = std::find_if(values_.begin(), values_.end(),
                           [&](const auto& entry) { return entry.first == name; });
  if (same != values_.end()) {
    same->second = value;
  } else {
    values_.emplace_back(std::string(name), value);
  }
}

std::optional<double> Figures::get(std::string_view name) const {
  auto found = std::find_if(values_.begin(), values_.end(),
                            [&](const auto& entry) { return entry.first == name; });
  return found == values_.end() ? std::nullopt : std::optional<double>(found->second);
}

std::string Figures::serialise() const {
  std::string out;
  for (const auto& [name, value] : values_) {
    // Seventeen significant digits carry a double over exactly.
    fmt::format_to(std::back_inserter(out), "{} {:.17g}\n", name, value);
  }
  return out;
}

Figures Figures::parse(std::string_view text) {
  Figures figures;
  std::istringstream lines{std::string(text)};
  std::string name;
  double value = 0;
  // Stops at the first pair that does not read, keeping those before it: "a 1", then "b x", gives
  // only a.
  while (lines >> name >> value) {
    figures.set(name, value);
  }
  return figures;
}

}  // namespace timerbench
