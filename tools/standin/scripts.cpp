#include "scripts.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace standin {
namespace {

// Indexed by the value of Route, so the order must be that of the enum.
constexpr std::array<std::string_view, 4> kNames = {"health", "rules", "events", "refresh"};
constexpr long kLongestDelayMs = 10 * 60 * 1000;

std::size_t index_of(Route route) {
  return static_cast<std::size_t>(route);
}

// Statuses a server can answer a request with; 1xx would break the framing of the reply.
bool is_final_status(const nlohmann::json& value) {
  // An unsigned number too large for long long turns negative in the conversion and fails the
  // lower bound. 200.0 is a float and is refused as well.
  return value.is_number_integer() && value.get<long long>() >= 200 &&
         value.get<long long>() <= 599;
}

// Two layers: an error means the value cannot be used, while a success holding nothing, from null,
// means the route's usual body. A string is sent as its bare text, so "OK" gives OK without
// quotes; other values are sent as compact JSON.
ondrel::Result<std::optional<std::string>> read_body(const nlohmann::json& value) {
  if (value.is_null()) {
    return std::nullopt;
  }
  if (value.is_string()) {
    return value.get<std::string>();
  }
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& error) {
    return ondrel::fail(fmt::format("body: {}", error.what()));
  }
}

ondrel::Result<std::vector<int>> read_statuses(const nlohmann::json& json, Route route) {
  // Asked first because operator[] on a const object is undefined for a key that is not there. The
  // readers below follow the same order.
  if (!json.contains("statuses")) {
    return std::vector<int>{usual_status(route)};
  }
  const nlohmann::json& statuses = json["statuses"];
  if (!statuses.is_array() || statuses.empty() ||
      !std::all_of(statuses.begin(), statuses.end(), is_final_status)) {
    return ondrel::fail("\"statuses\" must be a non-empty array of statuses from 200 to 599");
  }
  return statuses.get<std::vector<int>>();
}

// A successful result has at least one element, which read_script needs when it takes size() - 1.
// With neither key given, that element is empty and stands for the usual body, the same as "body":
// null.
ondrel::Result<std::vector<std::optional<std::string>>> read_bodies(const nlohmann::json& json) {
  std::vector<std::optional<std::string>> bodies;
  if (json.contains("body") && json.contains("bodies")) {
    return ondrel::fail("give \"body\" or \"bodies\", not both");
  }
  if (json.contains("body")) {
    auto body = read_body(json["body"]);
    if (!body) {
      return std::unexpected(std::move(body.error()));
    }
    bodies.push_back(std::move(*body));
  } else if (json.contains("bodies")) {
    if (!json["bodies"].is_array() || json["bodies"].empty()) {
      return ondrel::fail("\"bodies\" must be a non-empty array");
    }
    for (const nlohmann::json& value : json["bodies"]) {
      auto body = read_body(value);
      if (!body) {
        return std::unexpected(std::move(body.error()));
      }
      bodies.push_back(std::move(*body));
    }
  } else {
    bodies.emplace_back();
  }
  return bodies;
}

struct Extras {
  std::optional<std::string> content_type;
  std::chrono::milliseconds delay{0};
  bool silent = false;
  bool commit = false;
};

ondrel::Result<bool> read_commit(const nlohmann::json& json, Route route) {
  if (!json.contains("commit")) {
    return false;
  }
  if (!json["commit"].is_boolean()) {
    return ondrel::fail("\"commit\" must be true or false");
  }
  if (route != Route::Events) {
    return ondrel::fail("\"commit\" belongs to the events route only");
  }
  return json["commit"].get<bool>();
}

ondrel::Result<Extras> read_extras(const nlohmann::json& json, Route route) {
  Extras extras;
  if (json.contains("content_type")) {
    if (!json["content_type"].is_string()) {
      return ondrel::fail("\"content_type\" must be a string");
    }
    extras.content_type = json["content_type"].get<std::string>();
  }
  if (json.contains("delay_ms")) {
    const nlohmann::json& delay = json["delay_ms"];
    if (!delay.is_number_integer() || delay.get<long long>() < 0 ||
        delay.get<long long>() > kLongestDelayMs) {
      return ondrel::fail(
          fmt::format("\"delay_ms\" must be an integer from 0 to {}", kLongestDelayMs));
    }
    extras.delay = std::chrono::milliseconds(delay.get<long long>());
  }
  if (json.contains("silent")) {
    if (!json["silent"].is_boolean()) {
      return ondrel::fail("\"silent\" must be true or false");
    }
    extras.silent = json["silent"].get<bool>();
  }
  auto commit = read_commit(json, route);
  if (!commit) {
    return std::unexpected(std::move(commit.error()));
  }
  extras.commit = *commit;
  return extras;
}

}  // namespace

std::string_view route_name(Route route) {
  return kNames[index_of(route)];
}

std::optional<Route> route_named(std::string_view name) {
  for (Route route : kRoutes) {
    if (route_name(route) == name) {
      return route;
    }
  }
  return std::nullopt;
}

int usual_status(Route route) {
  return route == Route::Events ? 201 : 200;
}

Script script_of_statuses(Route route, const std::vector<int>& statuses) {
  Script script;
  for (int status : statuses) {
    script.turns.push_back({.status = status});
  }
  // Adds the one turn that next needs when no statuses were given.
  if (script.turns.empty()) {
    script.turns.push_back({.status = usual_status(route)});
  }
  return script;
}

ondrel::Result<std::pair<Route, Script>> read_script(const nlohmann::json& json) {
  if (!json.is_object() || !json.contains("route") || !json["route"].is_string()) {
    return ondrel::fail("a script is an object with a \"route\" string");
  }
  const auto route = route_named(json["route"].get<std::string>());
  if (!route) {
    return ondrel::fail("\"route\" must be one of health, rules, events, refresh");
  }
  auto statuses = read_statuses(json, *route);
  if (!statuses) {
    return std::unexpected(std::move(statuses.error()));
  }
  auto bodies = read_bodies(json);
  if (!bodies) {
    return std::unexpected(std::move(bodies.error()));
  }
  auto extras = read_extras(json, *route);
  if (!extras) {
    return std::unexpected(std::move(extras.error()));
  }
  Script script;
  const std::size_t turns = std::max(statuses->size(), bodies->size());
  for (std::size_t i = 0; i < turns; ++i) {
    script.turns.push_back({.status = (*statuses)[std::min(i, statuses->size() - 1)],
                            .body = (*bodies)[std::min(i, bodies->size() - 1)],
                            .content_type = extras->content_type,
                            .delay = extras->delay,
                            .silent = extras->silent,
                            .commit = extras->commit});
  }
  return std::pair{*route, std::move(script)};
}

Scripts::Scripts(const std::array<std::vector<int>, 4>& statuses) {
  for (Route route : kRoutes) {
    // Filled in place, as a Slot holds a mutex and cannot be moved.
    slots_[index_of(route)].script = script_of_statuses(route, statuses[index_of(route)]);
  }
}

Turn Scripts::next(Route route) {
  Slot& slot = slots_[index_of(route)];
  // One lock per route, so requests for different routes do not wait for each other. The turn is
  // copied out before the lock is released, so a later replace cannot affect it.
  std::lock_guard lock(slot.mutex);
  // With two turns the calls get 0, 1, 1, 1 and so on, while answered keeps counting. An empty
  // script would make size() - 1 wrap around and the index run past the end.
  const std::size_t turn = std::min(slot.answered++, slot.script.turns.size() - 1);
  return slot.script.turns[turn];
}

void Scripts::replace(Route route, Script script) {
  Slot& slot = slots_[index_of(route)];
  // Script and count change under one lock; otherwise next could apply the old count to the new
  // script and skip its first turns.
  std::lock_guard lock(slot.mutex);
  slot.script = std::move(script);
  slot.answered = 0;
}

}  // namespace standin
