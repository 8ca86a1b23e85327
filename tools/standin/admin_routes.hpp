#pragma once

#include "http_request.hpp"
#include "http_response.hpp"
#include "http_server.hpp"
#include "standin.hpp"

namespace standin {

// Control of the stand-in while it runs, for clients on loopback only; not recorded.
//   POST /admin/script     {"route": ..., "statuses": [...], ...} or an array of such scripts
//   POST /admin/rules      the rules, in the form of the --rules file
//   GET  /admin/rules      the rules now served
//   GET  /admin/requests   the kept record lines, oldest first; ?since=N: those after seq N
//   GET  /admin/events     {"created": events created, "keys": keys remembered,
//                           "repeats": creations answered with a key's first event}
Response admin_answer(Standin& standin, const Request& request, const Exchange& exchange);

}  // namespace standin
