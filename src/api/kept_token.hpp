#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/clock.hpp"

// The refreshed API token kept in the state folder, so that a restart need not begin again
// with a configured token that may have expired meanwhile. Only the token is kept, in a file
// of its own readable by the service's user alone.
namespace ondrel {

// The kept token's file name inside the state folder.
inline constexpr std::string_view KEPT_TOKEN_NAME = "api-token";

// When the token expires, by its "exp" claim, as the refresher reads it; none when its claims
// cannot be read or carry no expiry.
std::optional<std::int64_t> token_expiry(std::string_view token);

// Whether to start with the kept token rather than the configured one: only when the kept one
// expires later, or when the configured one's expiry cannot be told and the kept one's lies
// ahead of `now`. A tie keeps the configured token, the operator's choice.
bool kept_token_wins(std::optional<std::int64_t> configured_expiry,
                     std::optional<std::int64_t> kept_expiry, std::int64_t now);

class KeptToken {
 public:
  explicit KeptToken(std::string folder) : folder_(std::move(folder)) {}

  std::string path() const;

  // The token an earlier run kept; none when there is no file, and none with a WARN when the
  // file cannot be read or holds no token whose expiry can be told (a file torn by hand, say).
  std::optional<std::string> load() const;

  // Keeps `token` in place of the one kept before. A failure is a WARN: the running service
  // holds the token in memory and needs no copy until it restarts.
  void save(std::string_view token) const;

 private:
  std::string folder_;
};

// The token to start with: `configured`, or the kept one when it wins (see kept_token_wins).
std::string choose_start_token(std::string configured, const KeptToken& kept, const Clock& clock);

}  // namespace ondrel
