#pragma once

#include <string>
#include <string_view>

#include "http_request.hpp"
#include "http_server.hpp"

// The members of the record's lines (the recorder puts "seq" in front). A request:
//   "event":"request","arrived_at":1734700000.123456,"connection":3,"method":"POST",
//   "path":"/api/v1/events","query":"","headers":{"authorization":"Bearer ..."},
//   "body":{...},"status":201
// where "body" is the body as JSON when it is JSON, else its text. A request that could not
// be read:
//   "event":"refused","arrived_at":...,"connection":3,"status":400,"error":"malformed header"
namespace standin {

std::string request_members(const Request& request, const Exchange& exchange, int status);
std::string refusal_members(const Exchange& exchange, const HeadError& error);

}  // namespace standin
