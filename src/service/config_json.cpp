// The configuration document of standard input: an object keyed by field name, or an array of
// the values in field order whose two trailing optional values may be left off.

#include "platform/json/read.hpp"
#include "service/config.hpp"

namespace ondrel {

Result<SensorConfig> config_from_json(std::string_view text) {
  SensorConfig config;
  const auto read = json::read_text(text, [&config](const json::Node& root) {
    using json::field;
    return json::read_record(
        root, "struct SensorConfig",
        {field("api_url", config.api_url), field("api_token", config.api_token),
         field("sensor_ref", config.sensor_ref), field("mq_url", config.mq_url),
         field("mq_exchange", config.mq_exchange, json::Presence::Optional),
         field("log_level", config.log_level, json::Presence::Optional)});
  });
  if (!read) {
    return std::unexpected(read.error());
  }
  return config;
}

}  // namespace ondrel
