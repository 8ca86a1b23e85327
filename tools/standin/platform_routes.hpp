#pragma once

#include "http_request.hpp"
#include "http_response.hpp"
#include "http_server.hpp"
#include "standin.hpp"

namespace standin {

// The platform API: GET /health, GET /api/v1/triggers/{ref}/rules, POST /api/v1/events and
// POST /api/v1/auth/refresh, each answering what its script says; every request is recorded.
Response platform_answer(Standin& standin, const Request& request, const Exchange& exchange);

}  // namespace standin
