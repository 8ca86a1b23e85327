#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/runtime/time.hpp"

// Any bytes may reach the reader; whatever it accepts must survive being written in both forms
// and read back as the same instant.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ondrel::Result<ondrel::Instant> read = ondrel::parse_rfc3339(text);
  if (!read) {
    if (read.error().message().find('\n') != std::string::npos) {
      std::abort();
    }
    return 0;
  }
  const ondrel::Result<ondrel::Instant> from_payload =
      ondrel::parse_rfc3339(ondrel::format_rfc3339(*read));
  const ondrel::Result<ondrel::Instant> from_printed =
      ondrel::parse_rfc3339(ondrel::format_rfc3339_z(*read));
  if (from_payload != *read || from_printed != *read) {
    std::abort();
  }
  return 0;
}
