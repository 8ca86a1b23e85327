/*
 * Turns rules given as JSON into the ready response bodies of the rule listing. Each body is
 * rendered once, when the table is built, so a request costs only a lookup. Input that does not
 * fit yields an error and no table.
 */
#include "rules_table.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

namespace standin {
namespace {

// dump throws on a string that is not valid UTF-8, which JSON built in memory can hold; the
// exception becomes an ordinary error here.
ondrel::Result<std::string> listing_of(const nlohmann::json& rules) {
  try {
    return nlohmann::json{{"data", rules}}.dump();
  } catch (const nlohmann::json::exception& error) {
    return ondrel::fail(error.what());
  }
}

}  // namespace

RulesTable::RulesTable() : source_(nlohmann::json::object()), fallback_(R"({"data":[]})") {}

ondrel::Result<RulesTable> RulesTable::from_json(const nlohmann::json& json) {
  RulesTable table;
  // A single array becomes the fallback and listings_ stays empty, so every lookup ends at it.
  // With an object the fallback remains the empty listing.
  if (json.is_array()) {
    auto listing = listing_of(json);
    if (!listing) {
      return std::unexpected(std::move(listing.error()));
    }
    table.fallback_ = std::move(*listing);
  } else if (json.is_object()) {
    for (const auto& [trigger_ref, rules] : json.items()) {
      if (!rules.is_array()) {
        return ondrel::fail(fmt::format("the rules of {} are not an array", trigger_ref));
      }
      auto listing = listing_of(rules);
      if (!listing) {
        return std::unexpected(std::move(listing.error()));
      }
      table.listings_.emplace(trigger_ref, std::move(*listing));
    }
  } else {
    return ondrel::fail("rules must be an object of arrays by trigger reference, or an array");
  }
  table.source_ = json;
  return table;
}

ondrel::Result<RulesTable> RulesTable::from_file(const std::string& path) {
  if (path.empty()) {
    return RulesTable();
  }
  std::ifstream file(path);
  if (!file) {
    return ondrel::fail(fmt::format("cannot read {}", path));
  }
  std::stringstream text;
  text << file.rdbuf();
  try {
    // An empty file is an error, unlike an empty path, because parse throws on empty text.
    return with_context(from_json(nlohmann::json::parse(text.str())), path);
  } catch (const nlohmann::json::exception& error) {
    return ondrel::fail(fmt::format("{}: {}", path, error.what()));
  }
}

// The reference points into this table, so the caller must keep the table alive while using it.
const std::string& RulesTable::listing(std::string_view trigger_ref) const {
  const auto found = listings_.find(trigger_ref);
  return found == listings_.end() ? fallback_ : found->second;
}

}  // namespace standin
