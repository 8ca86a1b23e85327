#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "api/kept_token.hpp"
#include "metrics/metrics.hpp"
#include "platform/error.hpp"
#include "platform/runtime/clock.hpp"

// Keeps the API token fresh: reads the issue and expiry times from the token's claims and asks
// the platform for a new token once the chosen share of its lifetime has passed. Signatures
// are never checked and no token is ever rejected here.
namespace ondrel {

// The longest wait after a check that ended without an error.
inline constexpr std::chrono::seconds CHECK_INTERVAL{3600};
// Waits after failed checks in a row: the first, then doubling up to the cap.
inline constexpr std::chrono::seconds INITIAL_RETRY_DELAY{60};
inline constexpr std::chrono::seconds MAX_RETRY_DELAY{3600};

// Missing members read as 0 and the empty text.
struct JwtClaims {
  std::int64_t exp = 0;  // Unix seconds
  std::int64_t iat = 0;  // Unix seconds
  std::string sub;
};

// Reads the claims of a token's middle segment (URL-safe Base64 without padding, or the
// standard alphabet with padding).
Result<JwtClaims> decode_claims(std::string_view token);

// iat + (exp - iat) * threshold in Unix seconds: the product in double precision truncated
// toward zero, every step saturating at the 64-bit limits instead of overflowing.
std::int64_t refresh_point(const JwtClaims& claims, double refresh_threshold);

// The threshold as a percentage in the shortest decimal that reads back the same (0.8 gives
// "80", 0.755 gives "75.5").
std::string percent_text(double refresh_threshold);

class TokenRefreshManager {
 public:
  // Given metrics, each check reports when the token in use expires, and each refusal of a
  // refresh is counted. Given a kept token, each refreshed token is kept there for the next
  // start.
  TokenRefreshManager(std::shared_ptr<ApiClient> api_client, double refresh_threshold,
                      std::shared_ptr<Clock> clock = system_clock(),
                      std::shared_ptr<SensorMetrics> metrics = nullptr,
                      std::shared_ptr<const KeptToken> kept = nullptr);

  // Refreshes when the stored token has reached its refresh point; gives whether it did.
  asio::awaitable<Result<bool>> check_and_refresh();

  // Checks at once, then again after every wait, until the task running it is stopped
  // (its wait is cancelled); then it ends with success. Run it in the task group.
  asio::awaitable<Result<void>> run();

 private:
  // After a good check: CHECK_INTERVAL, or less when the stored token's refresh point comes
  // sooner, so a token is refreshed at its refresh point rather than up to an hour late.
  std::chrono::seconds wait_after_good_check() const;
  std::int64_t now_seconds() const;

  std::shared_ptr<ApiClient> api_client_;
  double refresh_threshold_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<SensorMetrics> metrics_;
  std::shared_ptr<const KeptToken> kept_;
};

}  // namespace ondrel
