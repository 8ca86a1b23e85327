/*
 * Puts the API token from a configured file into the record: with_token_from_file() passes the
 * path to read_token_file(), which bounds, trims and checks the content, and the first error ends
 * the load.
 */
#include "service/token_file.hpp"

#include <fmt/format.h>

#include <utility>

#include "platform/private_file.hpp"
#include "platform/utf8.hpp"

namespace ondrel {

Result<std::string> read_token_file(std::string_view setting, const std::string& path) {
  Result<std::string> content = read_small_file(path, MAX_TOKEN_FILE_BYTES);
  if (!content) {
    return fail(fmt::format("{} names a file that cannot be read: {}: {}", setting, path,
                            content.error().message()));
  }
  std::string& token = *content;
  drop_trailing_line_ends(token);
  // Tested after the trimming, so a file holding nothing but line ends counts as empty too.
  if (token.empty()) {
    return fail(fmt::format("{} names an empty file: {}", setting, path));
  }
  // The same rule as for the token in the environment, without showing what was found.
  if (!utf8::is_valid(token)) {
    return fail(fmt::format("{} names a file that is not valid UTF-8: {}", setting, path));
  }
  // `token` is a reference into `content`, so returning it without the move would copy the string.
  return std::move(token);
}

Result<SensorConfig> with_token_from_file(SensorConfig config, std::string_view setting) {
  if (config.api_token_file.empty()) {
    return config;
  }
  Result<std::string> token = read_token_file(setting, config.api_token_file);
  if (!token) {
    return std::unexpected(std::move(token.error()));
  }
  config.api_token = std::move(*token);
  return config;
}

}  // namespace ondrel
