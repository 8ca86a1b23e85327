#include "admin_routes.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "json_text.hpp"

namespace standin {
namespace {

Response done() {
  return {.body = R"({"ok":true})"};
}

std::optional<nlohmann::json> parse_json(const std::string& text) {
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) {
    return std::nullopt;
  }
  return json;
}

// Every script is checked before any is applied, so a bad one changes nothing.
Response set_scripts(Standin& standin, const Request& request) {
  const auto json = parse_json(request.body);
  if (!json) {
    return error_response(400, "the body is not JSON");
  }
  const nlohmann::json scripts = json->is_array() ? *json : nlohmann::json::array({*json});
  std::vector<std::pair<Route, Script>> read;
  for (const nlohmann::json& script : scripts) {
    auto one = read_script(script);
    if (!one) {
      return error_response(400, one.error().message());
    }
    read.push_back(std::move(*one));
  }
  for (auto& [route, script] : read) {
    standin.scripts.replace(route, std::move(script));
  }
  return done();
}

Response set_rules(Standin& standin, const Request& request) {
  const auto json = parse_json(request.body);
  if (!json) {
    return error_response(400, "the body is not JSON");
  }
  auto table = RulesTable::from_json(*json);
  if (!table) {
    return error_response(400, table.error().message());
  }
  standin.rules.replace(std::move(*table));
  return done();
}

std::optional<std::uint64_t> since_of(std::string_view query) {
  if (query.empty()) {
    return 0;
  }
  constexpr std::string_view kName = "since=";
  if (!query.starts_with(kName)) {
    return std::nullopt;
  }
  const std::string_view digits = query.substr(kName.size());
  std::uint64_t since = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), since);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return since;
}

}  // namespace

Response admin_answer(Standin& standin, const Request& request, const Exchange& exchange) {
  if (!exchange.from_loopback) {
    return error_response(403, "admin routes answer loopback clients only");
  }
  const std::string route = request.method + " " + request.path;
  if (route == "POST /admin/script") {
    return set_scripts(standin, request);
  }
  if (route == "POST /admin/rules") {
    return set_rules(standin, request);
  }
  if (route == "GET /admin/rules") {
    return {.body = standin.rules.current()->source().dump()};
  }
  if (route == "GET /admin/events") {
    return {.body = fmt::format(R"({{"created":{},"keys":{},"repeats":{}}})",
                                standin.next_event_id.load() - 1, standin.event_keys.size(),
                                standin.event_keys.repeats())};
  }
  if (route == "GET /admin/requests") {
    const auto since = since_of(request.query);
    if (!since) {
      return error_response(400, "the only query is since=N");
    }
    return {.body = standin.recorder.kept_since(*since)};
  }
  return error_response(404, fmt::format("no admin route {}", route));
}

}  // namespace standin
