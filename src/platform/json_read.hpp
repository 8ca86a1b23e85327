#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/error.hpp"

// Typed reading of JSON with the error texts the service reports: every reader of outside JSON
// goes through here so that the texts are the same wherever a fault is found.
namespace ondrel::json {

using Value = nlohmann::json;

// How a value met in the input is named in an error: "null", "boolean `true`",
// "integer `5`", "floating point `5.0`", "string \"x\"", "sequence" or "map".
std::string describe(const Value& value);

// The error forms; `found` is a `describe` text, `what` names what was expected.
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string invalid_type(std::string_view found, std::string_view what);
std::string invalid_value(std::string_view found, std::string_view what);
std::string invalid_length(std::size_t length, std::string_view what);
std::string unknown_variant(std::string_view value, std::string_view what);

}  // namespace ondrel::json
