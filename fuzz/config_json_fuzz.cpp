#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_checks.hpp"
#include "service/config.hpp"

// Standard input may hold anything; the configuration reader must give a record or one
// positioned line saying what is wrong.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto config = ondrel::config_from_json(text);
  if (!config) {
    ondrel::fuzz::require_one_line(config.error().message());
    ondrel::fuzz::require_position(config.error().message());
  }
  return 0;
}
