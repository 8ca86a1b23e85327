#pragma once

#include "http_request.hpp"
#include "http_response.hpp"
#include "http_server.hpp"
#include "record_line.hpp"
#include "standin.hpp"

namespace standin {

// The platform API: GET /health, GET /api/v1/triggers/{ref}/rules, POST /api/v1/events and
// POST /api/v1/auth/refresh, each answering what its script says; every request is recorded.
// Event creation honours Idempotency-Key: a repeated key gets the event it created first.
Response platform_answer(Standin& standin, const Request& request, const Exchange& exchange);

}  // namespace standin
