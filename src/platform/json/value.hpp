#pragma once

#include <nlohmann/json.hpp>

namespace ondrel::json {

// Free-form JSON values: objects keep their members sorted by name.
using Value = nlohmann::json;

}  // namespace ondrel::json
