#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/read.hpp"
#include "platform/json/text.hpp"
#include "rules/records.hpp"

// The platform API's records: the body of event creation, and readers of the answers, each
// taking the whole body text so that errors carry positions within it.
namespace ondrel {

// The body of event creation; absent members are left out of it, never written as null.
// The idempotency key is no member of the body: it travels as a header of each attempt.
struct CreateEventRequest {
  // A value, or the compact text of one that its producer wrote itself (the firings do, as
  // they send one every time they fire).
  using Payload = std::variant<json::Value, json::Text>;

  // Not an aggregate on purpose: g++ 12 corrupts an aggregate temporary inside a co_await
  // expression (`co_await client.create_event({"t"})`), and a constructor avoids that.
  CreateEventRequest(std::string trigger_ref, std::optional<Payload> payload = std::nullopt,
                     std::optional<json::Value> config = std::nullopt,
                     std::optional<std::string> trigger_instance_id = std::nullopt)
      : trigger_ref(std::move(trigger_ref)),
        payload(std::move(payload)),
        config(std::move(config)),
        trigger_instance_id(std::move(trigger_instance_id)) {}

  std::string trigger_ref;
  std::optional<Payload> payload;
  std::optional<json::Value> config;
  std::optional<std::string> trigger_instance_id;
  // The Idempotency-Key header's value (see event_key); none sends no such header.
  std::optional<std::string> idempotency_key = std::nullopt;
};

// The idempotency key of the event of one firing: the trigger, the rule and the due second
// (Unix seconds, written in RFC 3339 with "Z"), as a Structured Field string, e.g.
//   "core.intervaltimer:42:2027-01-04T11:19:49Z"
// The same parts give the same key, so every attempt of a firing, and every instance of a
// group firing the same rule at the same second, sends the same one. None when the trigger
// reference holds a character that such a string cannot carry, or the second has no date.
std::optional<std::string> event_key(std::string_view trigger_ref, std::int64_t rule_id,
                                     std::int64_t due_second);

// The compact JSON body, members in declared order; fails only when a text in the request is
// not valid UTF-8.
Result<std::string> to_json(const CreateEventRequest& request);

// The largest answer body the readers take, but for the rule listing. Reading costs a
// multiple of the size, at worst about 32 times (an array of empty objects, each a map of its
// own once read), so the bound keeps any answer below 256 MiB while it is read.
inline constexpr std::size_t MAX_ANSWER_BYTES = std::size_t(6) << 20;

// The rule listing is read without building what the sensor does not keep, so its body may be
// far larger: full records of 500 to 700 bytes each put 100,000 rules near 60 MB, and the
// bound is some seventeen times that. It only stops a body that would never end.
inline constexpr std::size_t MAX_LISTING_BYTES = std::size_t(1) << 30;

// What reading a listing may keep, as json::CursorLimits counts it: 16 bytes per value and
// member name kept plus their strings. A rule as the sensor keeps it takes about 220 bytes
// there, so this passes some 600,000 rules. The rules read from it take at most about six
// times as much (bench/answer_memory_bench: 763 MiB from 25 MB of parameters [{}, {}, ...],
// each a map of its own), so an answer made to blow up once read costs no more than the
// longest body already may.
inline constexpr std::size_t MAX_LISTING_KEPT_BYTES = std::size_t(128) << 20;

// {"token": ..., "expires_at": ...} at the top level, not wrapped in "data".
struct RefreshTokenResponse {
  std::string token;
  std::string expires_at;
};

// {"data": [rule, ...]}, at most MAX_LISTING_BYTES, read one rule at a time and building only
// the members of each record that a rule keeps.
Result<std::vector<Rule>> read_rules_response(const std::string& body);

// {"data": {"id": n}}: the new event's identifier.
Result<std::int64_t> read_create_event_response(const std::string& body);

Result<RefreshTokenResponse> read_refresh_token_response(const std::string& body);

}  // namespace ondrel
