#include "api/records.hpp"

#include <fmt/format.h>

#include <iterator>
#include <utility>

#include "platform/http/header_value.hpp"
#include "platform/json/read.hpp"
#include "platform/json/stream.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/time.hpp"

namespace ondrel {
namespace {

// Reads the inner object of the answer; read_create_event_response passes it as the reader of its
// "data" field.
Result<std::int64_t> read_event_data(const json::Node& node) {
  std::int64_t id = 0;
  Result<void> read = json::read_record(node, "struct EventData", {json::field("id", id)});
  if (!read) {
    return std::unexpected(std::move(read.error()));
  }
  return id;
}

Result<void> within(const std::string& body, std::size_t limit) {
  // The bound is inclusive: under MAX_ANSWER_BYTES a body of 6291456 bytes passes and one of
  // 6291457 fails.
  if (body.size() > limit) {
    return fail(
        fmt::format("answer of {} bytes is over the limit of {} bytes", body.size(), limit));
  }
  return {};
}

// Parses a body no larger than MAX_ANSWER_BYTES and applies `reader` to its root.
template <typename Reader>
Result<void> read_answer(const std::string& body, Reader&& reader) {
  if (auto size = within(body, MAX_ANSWER_BYTES); !size) {
    return size;
  }
  return json::read_text(body, std::forward<Reader>(reader));
}

}  // namespace

std::optional<std::string> event_key(std::string_view trigger_ref, std::int64_t rule_id,
                                     std::int64_t due_second) {
  const std::optional<Instant> due = Instant::from_unix(due_second);
  if (!due) {
    return std::nullopt;
  }
  // Every firing makes one: its parts are joined in a buffer on the stack.
  fmt::memory_buffer parts;
  fmt::format_to(std::back_inserter(parts), "{}:{}:{}", trigger_ref, rule_id,
                 format_rfc3339_z(*due));
  return http::structured_string(std::string_view(parts.data(), parts.size()));
}

Result<std::vector<Rule>> read_rules_response(const std::string& body) {
  if (auto size = within(body, MAX_LISTING_BYTES); !size) {
    return std::unexpected(std::move(size.error()));
  }
  std::vector<Rule> rules;
  const json::CursorLimits limits{.max_kept_bytes = MAX_LISTING_KEPT_BYTES};
  // The lambda fills rules by reference; if reading fails, whatever was gathered is dropped and
  // only the error is returned.
  Result<void> read = json::read_stream(body, limits, [&](json::Cursor& cursor) {
    return json::read_record(cursor, "struct ApiResponse",
                             {json::cursor_field("data", rules, read_rule_list_from)});
  });
  if (!read) {
    return std::unexpected(std::move(read.error()));
  }
  return rules;
}

Result<std::int64_t> read_create_event_response(const std::string& body) {
  std::int64_t id = 0;
  Result<void> read = read_answer(body, [&](const json::Node& root) {
    return json::read_record(root, "struct CreateEventResponse",
                             {json::field("data", id, read_event_data)});
  });
  if (!read) {
    return std::unexpected(std::move(read.error()));
  }
  return id;
}

Result<RefreshTokenResponse> read_refresh_token_response(const std::string& body) {
  RefreshTokenResponse response;
  Result<void> read = read_answer(body, [&](const json::Node& root) {
    return json::read_record(
        root, "struct RefreshTokenResponse",
        {json::field("token", response.token), json::field("expires_at", response.expires_at)});
  });
  if (!read) {
    return std::unexpected(std::move(read.error()));
  }
  return response;
}

Result<std::string> to_json(const CreateEventRequest& request) {
  // Written member by member to keep the declared order; the values inside a json::Value keep
  // nlohmann's sorted member order.
  std::string out;
  // A firing's body is some 250 bytes: one allocation for all of it.
  out.reserve(256 + request.trigger_ref.size());
  out.push_back('{');
  std::string_view separator;
  const auto name = [&](std::string_view member) {
    out.append(separator).append("\"").append(member).append("\":");
    separator = ",";
  };
  const auto text = [&](std::string_view member, std::string_view value) -> Result<void> {
    name(member);
    if (!json::append_string(out, value)) {
      return fail(fmt::format("the text of \"{}\" is not valid UTF-8", member));
    }
    return {};
  };
  const auto value = [&](std::string_view member, const json::Value& value) -> Result<void> {
    Result<std::string> written = json::write_compact(value);
    if (!written) {
      return std::unexpected(std::move(written.error()));
    }
    name(member);
    out.append(*written);
    return {};
  };
  Result<void> written = text("trigger_ref", request.trigger_ref);
  if (written && request.payload) {
    if (const auto* ready = std::get_if<json::Text>(&*request.payload)) {
      name("payload");
      out.append(ready->text);
    } else {
      written = value("payload", std::get<json::Value>(*request.payload));
    }
  }
  if (written && request.config) {
    written = value("config", *request.config);
  }
  if (written && request.trigger_instance_id) {
    written = text("trigger_instance_id", *request.trigger_instance_id);
  }
  if (!written) {
    return std::unexpected(std::move(written.error()));
  }
  out.push_back('}');
  return out;
}

}  // namespace ondrel
