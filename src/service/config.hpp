#pragma once

// The service shell (service/): the command line (cli), the settings and their readers from
// the environment and from JSON (config, config_json). Only main.cpp uses it.

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace ondrel {

// The six settings the sensor needs to reach the platform API and the broker; read-only once
// loaded. The field order is visible: it is the order of the JSON array form.
struct SensorConfig {
  std::string api_url;
  std::string api_token;
  std::string sensor_ref;
  std::string mq_url;
  std::string mq_exchange = "ondrel";
  std::string log_level = "info";
  // Where the token is read from in place of `api_token` (ONDREL_API_TOKEN_FILE, or the
  // object form's "api_token_file"); empty: nowhere. Not part of the array form.
  std::string api_token_file;

  bool operator==(const SensorConfig&) const = default;
};

// With ONDREL_API_TOKEN_FILE set, the token is read from that file, and ONDREL_API_TOKEN must
// not be set as well.
Result<SensorConfig> load_from_env();

// Reads standard input to its end and maps the one JSON document on it; a token file it names
// is read as well.
Result<SensorConfig> load_from_stdin();

// Maps a JSON document (object or array form) onto the record; the error is the JSON reader's
// description of the fault, with its position. An object with "api_token_file" needs no
// "api_token" and may not have one; the file itself is not read here.
Result<SensorConfig> config_from_json(std::string_view text);

// The first failing check, in the documented order, or success.
// Where the settings came from, so that a refusal names what the operator set: the variable
// (ONDREL_API_URL) or the JSON member (api_url).
enum class ConfigSource { environment, json };

Result<void> validate(const SensorConfig& config, ConfigSource source = ConfigSource::json);

}  // namespace ondrel
