#include "platform_routes.hpp"

#include <fmt/format.h>

#include <ctime>
#include <optional>

#include "record_line.hpp"

namespace standin {
namespace {

constexpr std::string_view kRulesPrefix = "/api/v1/triggers/";
constexpr std::string_view kRulesSuffix = "/rules";

struct Match {
  Route route;
  const char* method;
  std::string trigger_ref;  // the rule listing's, decoded
};

// -1 marks a character that is not a hex digit, which percent_decoded tests for before combining
// the two halves.
int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "%41" has size 3 and passes with i = 0, while "%4" has
    // size 2 and is refused before text[i + 2] is read.
    if (i + 2 >= text.size()) {
      return std::nullopt;
    }
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

std::optional<Match> match(std::string_view path) {
  if (path == "/health") {
    return Match{Route::Health, "GET", {}};
  }
  if (path == "/api/v1/events") {
    return Match{Route::Events, "POST", {}};
  }
  if (path == "/api/v1/auth/refresh") {
    return Match{Route::Refresh, "POST", {}};
  }
  // The size test keeps prefix and suffix from sharing a slash. "/api/v1/triggers/rules" has 22
  // characters against 17 + 6, and the length computed below would wrap around. An empty
  // reference, at exactly 23, is no match either.
  if (path.starts_with(kRulesPrefix) && path.ends_with(kRulesSuffix) &&
      path.size() > kRulesPrefix.size() + kRulesSuffix.size()) {
    const std::string_view ref =
        path.substr(kRulesPrefix.size(), path.size() - kRulesPrefix.size() - kRulesSuffix.size());
    // Looked for before decoding, so a literal slash makes the path unknown while an encoded %2F
    // may be part of a reference.
    if (ref.find('/') == std::string_view::npos) {
      return Match{Route::Rules, "GET", std::string(ref)};
    }
  }
  return std::nullopt;
}

// The body a route sends when its script gives none and the status is a success.
Response usual_answer(Standin& standin, const Match& match) {
  switch (match.route) {
    case Route::Health:
      return {.content_type = "text/plain", .body = "OK"};
    case Route::Rules:
      return {.body = standin.rules.current()->listing(match.trigger_ref)};
    case Route::Events:
      break;  // see event_answer
    case Route::Refresh:
      return {.body = standin.tokens.issue(std::time(nullptr))};
  }
  return {};
}

bool is_success(int status) {
  return status >= 200 && status < 300;
}

Response failure_answer(int status) {
  return error_response(status, fmt::format("stand-in answered {}", status));
}

// Event creation as a platform that honours Idempotency-Key does it: a key seen before gets
// the event it created first, and no new one. A turn creates when it is a success with the
// usual body, or commits; a committing turn then answers as scripted.
Response event_answer(Standin& standin, const Turn& turn, const Request& request,
                      EventOutcome& outcome) {
  const std::string* key = request.header("idempotency-key");
  const bool creates = turn.commit || (!turn.body && is_success(turn.status));
  if (!creates) {
    if (key != nullptr) {
      outcome.repeat = standin.event_keys.known(*key);
    }
    return turn.body ? Response{.body = *turn.body} : failure_answer(turn.status);
  }
  if (key != nullptr) {
    const EventKeys::Claim claim = standin.event_keys.claim(*key, standin.next_event_id);
    outcome.event_id = claim.event_id;
    outcome.repeat = claim.repeat;
  } else {
    outcome.event_id = standin.next_event_id++;
  }
  if (turn.body) {
    return {.body = *turn.body};
  }
  if (!is_success(turn.status)) {
    return failure_answer(turn.status);
  }
  return {.body = fmt::format(R"({{"data":{{"id":{}}}}})", *outcome.event_id)};
}

Response scripted_answer(Standin& standin, Match& match, const Request& request,
                         EventOutcome& outcome) {
  const Turn turn = standin.scripts.next(match.route);
  Response response;
  if (match.route == Route::Events) {
    response = event_answer(standin, turn, request, outcome);
  } else if (turn.body) {
    response.body = *turn.body;
  } else if (turn.status >= 200 && turn.status < 300) {
    response = usual_answer(standin, match);
  } else {
    response = failure_answer(turn.status);
  }
  response.status = turn.status;
  response.delay = turn.delay;
  response.silent = turn.silent;
  if (turn.content_type) {
    response.content_type = *turn.content_type;
  }
  return response;
}

Response route(Standin& standin, const Request& request, EventOutcome& outcome) {
  auto found = match(request.path);
  if (!found) {
    return error_response(404, fmt::format("no route for {}", request.path));
  }
  if (request.method != found->method) {
    return error_response(405, fmt::format("{} takes {}", request.path, found->method));
  }
  if (found->route == Route::Rules) {
    auto decoded = percent_decoded(found->trigger_ref);
    if (!decoded) {
      return error_response(400, "malformed percent-encoding in the trigger reference");
    }
    found->trigger_ref = std::move(*decoded);
  }
  return scripted_answer(standin, *found, request, outcome);
}

}  // namespace

Response platform_answer(Standin& standin, const Request& request, const Exchange& exchange) {
  EventOutcome outcome;
  Response response = route(standin, request, outcome);
  if (standin.recorder.enabled()) {
    standin.recorder.add(
        request_members(request, exchange, response.silent ? 0 : response.status, outcome));
  }
  return response;
}

}  // namespace standin
