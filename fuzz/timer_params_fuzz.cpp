#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "timers/config.hpp"

// Trigger parameters come from rule messages on the broker, so every JSON value must yield a
// configuration or an error, for each kind of timer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ondrel::json::Value params = nlohmann::json::parse(data, data + size, nullptr, false);
  for (const std::string_view trigger :
       {ondrel::INTERVAL_TRIGGER, ondrel::CRON_TRIGGER, ondrel::DATETIME_TRIGGER}) {
    const ondrel::Result<ondrel::TimerConfig> config =
        ondrel::TimerConfig::from_trigger(trigger, params);
    if (config) {
      static_cast<void>(ondrel::to_string(*config));
    }
  }
  return 0;
}
