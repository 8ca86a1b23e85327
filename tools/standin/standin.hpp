#pragma once

#include <atomic>
#include <cstdint>

#include "event_keys.hpp"
#include "recorder.hpp"
#include "rules_table.hpp"
#include "scripts.hpp"
#include "token.hpp"

namespace standin {

// What the routes share: the platform's side of the conversation and the record of it.
struct Standin {
  Scripts scripts;
  RulesStore rules;
  TokenIssuer tokens;
  Recorder& recorder;
  std::atomic<std::int64_t> next_event_id = 1;
  EventKeys event_keys{};
};

}  // namespace standin
