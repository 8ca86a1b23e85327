#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

// What each platform route answers, in turn: a test scripts a route with a list of answers
// (from the command line or while it runs) and the last answer repeats for ever.
namespace standin {

enum class Route { Health, Rules, Events, Refresh };
inline constexpr std::array<Route, 4> kRoutes = {Route::Health, Route::Rules, Route::Events,
                                                 Route::Refresh};

std::string_view route_name(Route route);
std::optional<Route> route_named(std::string_view name);
// 200, or 201 for event creation.
int usual_status(Route route);

struct Turn {
  int status = 200;
  std::optional<std::string> body{};  // none: the route's usual body for a 2xx, else an error
  std::optional<std::string> content_type{};
  std::chrono::milliseconds delay{0};
  // Never answered: the connection is held until the client gives up on it.
  bool silent = false;
  // Event creation only: the event is created (and its key remembered) whatever the status,
  // as a platform that commits and then fails to answer well.
  bool commit = false;
};

struct Script {
  std::vector<Turn> turns{};  // never empty
};

// The usual answers: `statuses` in turn, or the route's usual status when there are none.
Script script_of_statuses(Route route, const std::vector<int>& statuses);

// A script from its JSON form (see --help):
//   {"route": "events", "statuses": [500, 201], "body": ..., "bodies": [...],
//    "content_type": "...", "delay_ms": 0, "silent": false, "commit": false}
ondrel::Result<std::pair<Route, Script>> read_script(const nlohmann::json& json);

class Scripts {
 public:
  explicit Scripts(const std::array<std::vector<int>, 4>& statuses);

  // The answer for this request of the route; safe to call from any thread.
  Turn next(Route route);
  // Starts the route over with a new script.
  void replace(Route route, Script script);

 private:
  struct Slot {
    std::mutex mutex;
    Script script;
    std::size_t answered = 0;
  };
  std::array<Slot, 4> slots_;
};

}  // namespace standin
