#include "api/token_refresh.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/base64.hpp"
#include "platform/json/read.hpp"
#include "platform/log.hpp"

namespace ondrel {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Claims come from outside: times near the 64-bit limits must not overflow.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) {
    return out;
  }
  // Subtracting a negative number can only overflow upward and subtracting a positive one only
  // downward, so the sign of b picks the limit: kMax - (-1) gives kMax, and kMin - 1 gives kMin.
  return b < 0 ? kMax : kMin;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) {
    return out;
  }
  // Here a positive b can only overflow upward: kMax + 1 gives kMax, and kMin + (-1) gives kMin.
  return b > 0 ? kMax : kMin;
}

std::int64_t truncate_saturating(double value) {
  // NaN fails both range comparisons below, so it has to be caught before the cast.
  if (std::isnan(value)) {
    return 0;
  }
  // 2^63 is exactly representable; the conversion below is defined only inside the range.
  constexpr double kLimit = 9223372036854775808.0;
  // The comparison includes equality because kMax itself, 2^63 - 1, rounds up to 2^63 as a double:
  // a lifetime saturated at kMax with a threshold of 1.0 lands here.
  if (value >= kLimit) {
    return kMax;
  }
  if (value <= -kLimit) {
    return kMin;
  }
  return static_cast<std::int64_t>(value);
}

// With all three members optional, an empty object is a valid set of claims and gives the defaults
// of JwtClaims.
Result<JwtClaims> read_claims(std::string_view text) {
  JwtClaims claims;
  using json::Presence;
  Result<void> read = json::read_text(text, [&claims](const json::Node& root) {
    return json::read_record(root, "struct JwtClaims",
                             {json::field("exp", claims.exp, Presence::Optional),
                              json::field("iat", claims.iat, Presence::Optional),
                              json::field("sub", claims.sub, Presence::Optional)});
  });
  if (!read) {
    return std::unexpected(std::move(read.error()));
  }
  return claims;
}

}  // namespace

Result<JwtClaims> decode_claims(std::string_view token) {
  const std::size_t first_dot = token.find('.');
  const std::size_t second_dot =
      first_dot == std::string_view::npos ? first_dot : token.find('.', first_dot + 1);
  // Exactly two dots are required. In "a.b.c" they sit at 1 and 3, so the payload is the one
  // character at index 2; "a.b" and "a.b.c.d" are both refused.
  if (second_dot == std::string_view::npos ||
      token.find('.', second_dot + 1) != std::string_view::npos) {
    return fail("Invalid JWT format: expected 3 parts");
  }
  const std::string_view payload = token.substr(first_dot + 1, second_dot - first_dot - 1);
  // JWTs use the URL-safe form; some issuers write the standard one with padding.
  Result<std::string> decoded = base64::decode_url_safe_unpadded(payload);
  if (!decoded) {
    // This overwrites the first error, so when both forms fail the message below tells of the
    // standard one.
    decoded = base64::decode_standard_padded(payload);
  }
  if (!decoded) {
    return fail("Failed to decode JWT payload: " + decoded.error().message());
  }
  Result<JwtClaims> claims = read_claims(*decoded);
  if (!claims) {
    return fail("Failed to parse JWT claims: " + claims.error().message());
  }
  return claims;
}

// With iat 1000, exp 4600 and a threshold of 0.8 the lifetime is 3600, the share 2880 and the
// refresh point 3880. An exp before iat gives a negative lifetime and, with a positive threshold,
// a point no later than iat.
std::int64_t refresh_point(const JwtClaims& claims, double refresh_threshold) {
  const std::int64_t ttl = saturating_sub(claims.exp, claims.iat);
  const double share = static_cast<double>(ttl) * refresh_threshold;
  return saturating_add(claims.iat, truncate_saturating(share));
}

std::string percent_text(double refresh_threshold) {
  // Fixed notation in its shortest round-trip form: never an exponent, no ".0" when whole.
  char buffer[400];
  const auto [end, status] = std::to_chars(buffer, buffer + sizeof buffer, refresh_threshold * 100,
                                           std::chars_format::fixed);
  return status == std::errc() ? std::string(buffer, end) : std::string("?");
}

TokenRefreshManager::TokenRefreshManager(std::shared_ptr<ApiClient> api_client,
                                         double refresh_threshold, std::shared_ptr<Clock> clock,
                                         std::shared_ptr<SensorMetrics> metrics,
                                         std::shared_ptr<const KeptToken> kept)
    : api_client_(std::move(api_client)),
      refresh_threshold_(refresh_threshold),
      clock_(std::move(clock)),
      metrics_(std::move(metrics)),
      kept_(std::move(kept)) {}

std::int64_t TokenRefreshManager::now_seconds() const {
  return clock_->now().unix_seconds();
}

asio::awaitable<Result<bool>> TokenRefreshManager::check_and_refresh() {
  Result<JwtClaims> claims = decode_claims(api_client_->current_token());
  if (!claims) {
    co_return std::unexpected(std::move(claims.error()));
  }
  if (metrics_) {
    metrics_->token_expires_at(claims->exp);
  }
  const std::int64_t now = now_seconds();
  const std::int64_t ttl = saturating_sub(claims->exp, claims->iat);
  const std::int64_t refresh_at = refresh_point(*claims, refresh_threshold_);
  const std::int64_t seconds_to_expiry = saturating_sub(claims->exp, now);
  log::debug("Token check: iat={}, exp={}, ttl={}s, refresh_at={}, now={}", claims->iat,
             claims->exp, ttl, refresh_at, now);
  if (now < refresh_at) {
    log::debug("Token still valid, refresh in {} seconds (expires in {} seconds)",
               saturating_sub(refresh_at, now), seconds_to_expiry);
    co_return false;
  }
  log::info("Token refresh threshold reached, refreshing (expires in {} seconds)",
            seconds_to_expiry);
  Result<void> refreshed = co_await api_client_->refresh_token();
  if (!refreshed) {
    if (metrics_) {
      metrics_->token_refresh_failed();
    }
    co_return std::unexpected(std::move(refreshed.error()));
  }
  const std::string fresh_token = api_client_->current_token();
  if (metrics_) {
    if (Result<JwtClaims> fresh = decode_claims(fresh_token); fresh) {
      metrics_->token_expires_at(fresh->exp);
    }
  }
  // The syncs block this thread, but only once per token lifetime.
  if (kept_) {
    kept_->save(fresh_token);
  }
  co_return true;
}

std::chrono::seconds TokenRefreshManager::wait_after_good_check() const {
  Result<JwtClaims> claims = decode_claims(api_client_->current_token());
  if (!claims) {
    // The next check reports the fault and enters the retry waits.
    return CHECK_INTERVAL;
  }
  const std::int64_t until_refresh =
      saturating_sub(refresh_point(*claims, refresh_threshold_), now_seconds());
  // A token that is due already right after a good check (one without times, or one handed
  // out past its own refresh point) is looked at again after the full interval; waiting less
  // would ask the platform for a new token every second.
  if (until_refresh <= 0) {
    return CHECK_INTERVAL;
  }
  // With the refresh point 2880 seconds away the wait is 2880; with it 7200 away the wait is cut
  // to 3600, and the next check works it out again.
  return std::min(CHECK_INTERVAL, std::chrono::seconds(until_refresh));
}

asio::awaitable<Result<void>> TokenRefreshManager::run() {
  log::info("Token refresh manager started (threshold: {}%)", percent_text(refresh_threshold_));
  // Kept outside the loop because it must grow across failed checks in a row.
  std::chrono::seconds retry_wait = INITIAL_RETRY_DELAY;
  while (true) {
    Result<bool> refreshed = co_await check_and_refresh();
    if (refreshed) {
      if (*refreshed) {
        log::info("Token refresh successful");
      } else {
        log::debug("Token refresh not needed yet");
      }
      // A good check ends the run of failures, so the next failure waits the shortest delay again.
      retry_wait = INITIAL_RETRY_DELAY;
      if (co_await clock_->sleep_for(wait_after_good_check()) == Wake::cancelled) {
        co_return Result<void>();
      }
      continue;
    }
    log::error("Token refresh failed: {}", refreshed.error().message());
    log::warn("Retrying token refresh in {}s", retry_wait.count());
    if (co_await clock_->sleep_for(retry_wait) == Wake::cancelled) {
      co_return Result<void>();
    }
    // Doubled after the sleep, so the first retry waits the initial delay: 60, 120, 240, 480, 960
    // and 1920 seconds, then 3600 for each further failure, as 3840 is over the cap.
    retry_wait = std::min(retry_wait * 2, MAX_RETRY_DELAY);
  }
}

}  // namespace ondrel
