#include "record_line.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "json_text.hpp"

namespace standin {
namespace {

void append_arrival(std::string& out, const Exchange& exchange) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(exchange.arrived_at.time_since_epoch())
          .count();
  // Whole numbers keep all six digits of the fraction, and the zero padding keeps their place:
  // 1734700000000042 microseconds become 1734700000.000042, not 1734700000.42.
  fmt::format_to(std::back_inserter(out), R"(,"arrived_at":{}.{:06},"connection":{})",
                 micros / 1000000, micros % 1000000, exchange.connection);
}

// Repeated headers are joined with ", ", as HTTP allows for list-valued ones.
void append_headers(std::string& out, const std::vector<Header>& headers) {
  // Keeps the order in which names first appear. The keys are views into the request's headers,
  // which outlive this call, and they are compared exactly, so names differing in case would stay
  // apart.
  std::vector<std::pair<std::string_view, std::string>> joined;
  for (const Header& header : headers) {
    auto same = std::find_if(joined.begin(), joined.end(),
                             [&](const auto& entry) { return entry.first == header.name; });
    if (same == joined.end()) {
      joined.emplace_back(header.name, header.value);
    } else {
      same->second.append(", ").append(header.value);
    }
  }
  out.append(R"(,"headers":{)");
  for (std::size_t i = 0; i < joined.size(); ++i) {
    out.append(i == 0 ? "" : ",");
    append_json_string(out, joined[i].first);
    out.push_back(':');
    append_json_string(out, joined[i].second);
  }
  out.push_back('}');
}

// A JSON body goes in as it came when it fits on the line; one spread over lines is written
// again compactly; anything else is text.
void append_body(std::string& out, const std::string& body) {
  out.append(R"(,"body":)");
  // An empty body is not JSON and becomes the text "". Inside valid JSON a raw line break can only
  // be whitespace between tokens, so writing it again loses no content of a string but does sort
  // object keys.
  if (nlohmann::json::accept(body)) {
    if (body.find_first_of("\r\n") == std::string::npos) {
      out.append(body);
      return;
    }
    try {
      // dump finishes before append starts, so an exception leaves nothing half written and the
      // text form can still follow.
      out.append(nlohmann::json::parse(body).dump());
      return;
    } catch (const nlohmann::json::exception&) {
      // Falls through to the text form.
    }
  }
  append_json_string(out, body);
}

}  // namespace

std::string request_members(const Request& request, const Exchange& exchange, int status,
                            const EventOutcome& outcome) {
  std::string out;
  out.reserve(256 + request.body.size());
  out.append(R"(,"event":"request")");
  append_arrival(out, exchange);
  out.append(R"(,"method":)");
  append_json_string(out, request.method);
  out.append(R"(,"path":)");
  append_json_string(out, request.path);
  out.append(R"(,"query":)");
  append_json_string(out, request.query);
  append_headers(out, request.headers);
  append_body(out, request.body);
  fmt::format_to(std::back_inserter(out), R"(,"status":{})", status);
  if (outcome.event_id) {
    fmt::format_to(std::back_inserter(out), R"(,"event_id":{})", *outcome.event_id);
  }
  if (outcome.repeat) {
    out.append(*outcome.repeat ? R"(,"repeat":true)" : R"(,"repeat":false)");
  }
  return out;
}

std::string refusal_members(const Exchange& exchange, const HeadError& error) {
  std::string out = R"(,"event":"refused")";
  append_arrival(out, exchange);
  fmt::format_to(std::back_inserter(out), R"(,"status":{},"error":)", error.status);
  append_json_string(out, error.reason);
  return out;
}

}  // namespace standin
