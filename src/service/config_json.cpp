// The configuration document of standard input: an object keyed by field name, or an array of
// the values in field order whose two trailing optional values may be left off.

#include "platform/json/read.hpp"
#include "service/config.hpp"

namespace ondrel {
namespace {

bool has_member(const json::Node& node, std::string_view name) {
  if (node.kind() != json::Node::Kind::Object) {
    return false;
  }
  for (const json::Member member : node.members()) {
    if (member.name == name) {
      return true;
    }
  }
  return false;
}

// The object form with the token's file in place of the token: read as every other object,
// with the token optional, then the two checked against each other.
Result<void> read_with_token_file(const json::Node& root, SensorConfig& config) {
  using json::field;
  using json::Presence;
  if (has_member(root, "api_token")) {
    return fail("api_token and api_token_file are both given; give only one of them");
  }
  Result<void> read = json::read_record(
      root, "struct SensorConfig",
      {field("api_url", config.api_url), field("api_token_file", config.api_token_file),
       field("sensor_ref", config.sensor_ref), field("mq_url", config.mq_url),
       field("mq_exchange", config.mq_exchange, Presence::Optional),
       field("log_level", config.log_level, Presence::Optional)});
  if (read && config.api_token_file.empty()) {
    return fail("api_token_file cannot be empty");
  }
  return read;
}

}  // namespace

Result<SensorConfig> config_from_json(std::string_view text) {
  SensorConfig config;
  const auto read = json::read_text(text, [&config](const json::Node& root) {
    if (has_member(root, "api_token_file")) {
      return read_with_token_file(root, config);
    }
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
