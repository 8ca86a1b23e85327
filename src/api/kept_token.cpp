#include "api/kept_token.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "api/token_refresh.hpp"
#include "platform/http/header_value.hpp"
#include "platform/log.hpp"
#include "platform/private_file.hpp"

namespace ondrel {
namespace {

// Far beyond any real token; a larger file is not one this service wrote.
constexpr std::size_t kMaxKeptBytes = 64 * 1024;

}  // namespace

std::optional<std::int64_t> token_expiry(std::string_view token) {
  const Result<JwtClaims> claims = decode_claims(token);
  // An absent claim reads as 0: no expiry given.
  if (!claims || claims->exp == 0) {
    return std::nullopt;
  }
  return claims->exp;
}

bool kept_token_wins(std::optional<std::int64_t> configured_expiry,
                     std::optional<std::int64_t> kept_expiry, std::int64_t now) {
  if (!kept_expiry) {
    return false;
  }
  if (!configured_expiry) {
    return *kept_expiry > now;
  }
  return *kept_expiry > *configured_expiry;
}

std::string KeptToken::path() const {
  return folder_ + "/" + std::string(KEPT_TOKEN_NAME);
}

std::optional<std::string> KeptToken::load() const {
  const std::string file = path();
  // No file is the first start with this folder, nothing to warn about.
  if (::access(file.c_str(), F_OK) != 0 && errno == ENOENT) {
    return std::nullopt;
  }
  Result<std::string> content = read_small_file(file, kMaxKeptBytes);
  if (!content) {
    log::warn("Ignoring the kept API token {}: {}", file, content.error().message());
    return std::nullopt;
  }
  std::string& token = *content;
  drop_trailing_line_ends(token);
  // What the reasons say is about the file, never its content.
  if (!http::is_header_value(token) || !token_expiry(token)) {
    log::warn("Ignoring the kept API token {}: it holds no token whose expiry can be read", file);
    return std::nullopt;
  }
  return std::move(token);
}

void KeptToken::save(std::string_view token) const {
  if (Result<void> saved = replace_private_file(folder_, KEPT_TOKEN_NAME, token); !saved) {
    log::warn("Failed to keep the refreshed API token for the next start: {}",
              saved.error().message());
    return;
  }
  log::debug("Kept the refreshed API token in {}", path());
}

std::string choose_start_token(std::string configured, const KeptToken& kept, const Clock& clock) {
  std::optional<std::string> kept_token = kept.load();
  if (!kept_token) {
    return configured;
  }
  if (!kept_token_wins(token_expiry(configured), token_expiry(*kept_token),
                       clock.now().unix_seconds())) {
    log::info("Starting with the configured API token: the one kept in {} expires no later",
              kept.path());
    return configured;
  }
  log::info("Starting with the API token kept in {}: it expires later than the configured one",
            kept.path());
  return std::move(*kept_token);
}

}  // namespace ondrel
