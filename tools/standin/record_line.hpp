#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http_request.hpp"
#include "http_server.hpp"

// The members of the record's lines (the recorder puts "seq" in front). A request:
//   "event":"request","arrived_at":1734700000.123456,"connection":3,"method":"POST",
//   "path":"/api/v1/events","query":"","headers":{"authorization":"Bearer ..."},
//   "body":{...},"status":201,"event_id":1,"repeat":false
// where "body" is the body as JSON when it is JSON, else its text; "event_id" is the event an
// event creation created or answered with (absent when none), "repeat" whether its
// Idempotency-Key had created one before (absent without the header). A request that could
// not be read:
//   "event":"refused","arrived_at":...,"connection":3,"status":400,"error":"malformed header"
namespace standin {

struct EventOutcome {
  std::optional<std::int64_t> event_id;
  std::optional<bool> repeat;
};

std::string request_members(const Request& request, const Exchange& exchange, int status,
                            const EventOutcome& outcome = {});
std::string refusal_members(const Exchange& exchange, const HeadError& error);

}  // namespace standin
