#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "service/config.hpp"

namespace ondrel {

// Tokens are a few hundred bytes to a few kilobytes; the bound keeps a wrong path (a log, a
// device) from being read into memory whole.
inline constexpr std::size_t MAX_TOKEN_FILE_BYTES = 64 * 1024;

// The token in the file at `path` with its trailing line ends removed, as editors and secret
// stores leave one. An empty or unreadable file is an error naming `setting` and the path;
// nothing of the content ever appears in an error.
Result<std::string> read_token_file(std::string_view setting, const std::string& path);

// With `api_token_file` set, the record with `api_token` read from that file; otherwise the
// record as it was. `setting` is how the operator wrote the path's name.
Result<SensorConfig> with_token_from_file(SensorConfig config, std::string_view setting);

}  // namespace ondrel
