/*
 * Talks to the platform's HTTP API: health, rules of a trigger, event creation and token renewal.
 * Each call builds its URL from base_url_, sends it through the shared engine, turns a failed send
 * or a status outside 2xx into an error, and hands a good body to a reader from the records
 * header. All requests but the health check go through send_authorized, which adds the bearer
 * token. That token is the state the calls share: token_mutex_ guards it, refresh_token replaces
 * it, and requests started afterwards carry the new one.
 */
#include "api_client.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "api_records.hpp"
#include "platform/header_value.hpp"
#include "platform/http_status.hpp"
#include "platform/log.hpp"
#include "platform/url_redact.hpp"

namespace ondrel {
namespace {

constexpr std::string_view kUnreadableBody = "<unable to read response>";

// Redirect answers count as failures too: 299 passes and 301 does not.
bool is_success(long status) {
  return status >= 200 && status <= 299;
}

// The body of a failure answer as it goes into log lines and errors.
std::string failure_body(const http::Response& response) {
  // The body is itself a Result, since the status can be known while reading the body failed; the
  // placeholder then keeps the status message whole.
  return response.body ? *response.body : std::string(kUnreadableBody);
}

// Every path appended to the base begins with a slash, so "base//" is stored as "base" and gives
// "base/health". A text of slashes alone becomes empty.
std::string without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) {
    url.remove_suffix(1);
  }
  return std::string(url);
}

// Reads a success answer's body as a record; a body that could not be read fails the same way
// as one that does not decode.
template <typename Reader>
auto decode_body(const Result<std::string>& body, Reader reader) -> decltype(reader(*body)) {
  if (!body) {
    return std::unexpected(body.error());
  }
  return reader(*body);
}

}  // namespace

// Keeps a trigger ref within one path segment: "a/b c" becomes "a%2Fb%20c", so its slash cannot
// split the path. Escaping works byte by byte, so a character of several UTF-8 bytes gives one
// escape for each. A percent sign is escaped as well, so text that is already encoded would be
// encoded twice.
std::string encode_path_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      // The cast matters where char is signed: byte 0xC3 would otherwise be negative and not
      // format as C3.
      out.append(fmt::format("%{:02X}", static_cast<unsigned char>(c)));
    }
  }
  return out;
}

// For callers that cannot go on without a client: a failure to build one stops the program instead
// of being returned. The other overload returns the error and lets the caller choose the HTTP
// options and the sleeper used between retries.
std::shared_ptr<ApiClient> ApiClient::create(std::string_view api_url, std::string api_token) {
  Result<std::shared_ptr<ApiClient>> client =
      create(api_url, std::move(api_token), http::Options{}, real_sleeper());
  if (!client) {
    fatal_stop("Failed to build HTTP client: " + client.error().message());
  }
  return std::move(*client);
}

Result<std::shared_ptr<ApiClient>> ApiClient::create(std::string_view api_url,
                                                     std::string api_token, http::Options options,
                                                     Sleeper retry_sleeper) {
  Result<std::shared_ptr<http::Engine>> engine = http::Engine::create(std::move(options));
  if (!engine) {
    return std::unexpected(std::move(engine.error()));
  }
  return std::make_shared<ApiClient>(api_url, std::move(api_token), std::move(*engine),
                                     std::move(retry_sleeper));
}

ApiClient::ApiClient(std::string_view api_url, std::string api_token,
                     std::shared_ptr<http::Engine> engine, Sleeper retry_sleeper)
    : base_url_(without_trailing_slashes(api_url)),
      engine_(std::move(engine)),
      retry_sleeper_(std::move(retry_sleeper)),
      token_(std::move(api_token)) {}

// Returns a copy made under the shared lock, so readers do not block one another and the caller's
// text stays intact when a refresh swaps the stored one.
std::string ApiClient::current_token() const {
  std::shared_lock lock(token_mutex_);
  return token_;
}

void ApiClient::store_token(std::string token) {
  // Swapped, so the old text is freed after the lock is released.
  std::unique_lock lock(token_mutex_);
  token_.swap(token);
}

asio::awaitable<Result<http::Response>> ApiClient::send_authorized(std::string method,
                                                                   std::string url,
                                                                   std::string json_body) {
  // The token is taken once for each request, so a refresh that finishes while this one is under
  // way does not change it. The lock is released before the co_await below and is not held while
  // the coroutine is suspended.
  const std::string token = current_token();
  http::Request request{std::move(method), std::move(url), {}, std::move(json_body)};
  request.headers.push_back({"Authorization", "Bearer " + token});
  // Asked of request.method because the parameter was moved from above.
  if (request.method == "POST") {
    request.headers.push_back({"Content-Type", "application/json"});
  }
  Result<http::Response> response = co_await engine_->send(std::move(request));
  co_return response;
}

asio::awaitable<Result<void>> ApiClient::health_check() {
  std::string url = base_url_ + "/health";
  log::debug("Health check: GET {}", redact_userinfo(url));
  // Named: g++ 12 corrupts an aggregate temporary inside a co_await expression.
  http::Request request{"GET", url, {}, {}};
  // Sent straight through the engine, so this request carries no Authorization header and its
  // result says nothing about the token.
  Result<http::Response> response = co_await engine_->send(std::move(request));
  if (!response) {
    co_return fail("Failed to send health check request", std::move(response.error()));
  }
  if (!is_success(response->status)) {
    const std::string status = status_text(response->status);
    log::error("Health check failed: {} - {}", status, failure_body(*response));
    // The answer's body goes only to the log line; the returned error names just the status.
    co_return fail(fmt::format("Health check failed: {}", status));
  }
  log::info("Health check succeeded");
  co_return Result<void>();
}

asio::awaitable<Result<std::vector<Rule>>> ApiClient::fetch_rules(std::string trigger_ref) {
  std::string url = base_url_ + "/api/v1/triggers/" + encode_path_segment(trigger_ref) + "/rules";
  log::debug("Fetching rules: GET {}", redact_userinfo(url));
  Result<http::Response> response = co_await send_authorized("GET", std::move(url), {});
  if (!response) {
    co_return fail("Failed to send fetch rules request", std::move(response.error()));
  }
  if (!is_success(response->status)) {
    const std::string message = fmt::format("Failed to fetch rules: {} - {}",
                                            status_text(response->status), failure_body(*response));
    log::warn("{}", message);
    co_return fail(message);
  }
  // A listing that cannot be read or decoded fails the whole call; no partial list is returned.
  Result<std::vector<Rule>> rules = decode_body(response->body, read_rules_response);
  if (!rules) {
    co_return fail("Failed to parse fetch rules response", std::move(rules.error()));
  }
  log::info("Fetched {} rules for trigger ref {}", rules->size(), trigger_ref);
  co_return rules;
}

asio::awaitable<Result<std::int64_t>> ApiClient::create_event(CreateEventRequest request) {
  std::string url = base_url_ + "/api/v1/events";
  log::debug("Creating event: POST {} (trigger_ref={})", redact_userinfo(url), request.trigger_ref);
  // Serialized before anything is sent, so a request that cannot be written as JSON fails without
  // reaching the platform.
  Result<std::string> body = to_json(request);
  if (!body) {
    co_return fail("Failed to send create event request", std::move(body.error()));
  }
  Result<http::Response> response =
      co_await send_authorized("POST", std::move(url), std::move(*body));
  if (!response) {
    co_return fail("Failed to send create event request", std::move(response.error()));
  }
  if (!is_success(response->status)) {
    const std::string message = fmt::format("Failed to create event: {} - {}",
                                            status_text(response->status), failure_body(*response));
    log::error("{}", message);
    // The log line above keeps the platform's own answer, while the caller gets this text instead.
    // create_event_with_retry looks for its opening words to tell a refusal from other failures,
    // so the two must change together.
    if (response->status == 403) {
      co_return fail(fmt::format(
          "Insufficient permissions to create event for trigger ref '{}'. This sensor token "
          "may not be authorized for this trigger type.",
          request.trigger_ref));
    }
    co_return fail(message);
  }
  Result<std::int64_t> id = decode_body(response->body, read_create_event_response);
  if (!id) {
    co_return fail("Failed to parse create event response", std::move(id.error()));
  }
  log::info("Event created successfully: id={}, trigger_ref={}", *id, request.trigger_ref);
  co_return id;
}

// Repeats create_event until it succeeds, is refused for lack of permission, or has been tried
// MAX_EVENT_ATTEMPTS times; the last result is returned as it is.
asio::awaitable<Result<std::int64_t>> ApiClient::create_event_with_retry(
    CreateEventRequest request) {
  for (int attempt = 1;; ++attempt) {
    // Passed as a copy, since create_event takes its request by value and a later attempt needs it
    // again.
    Result<std::int64_t> id = co_await create_event(request);
    if (id) {
      co_return id;
    }
    // A refusal does not go away by asking again.
    const bool refused = id.error().message().find("Insufficient permissions") != std::string::npos;
    if (refused || attempt >= MAX_EVENT_ATTEMPTS) {
      co_return id;
    }
    // The delay doubles with each failure: the base after attempt 1, twice the base after attempt
    // 2 and four times after attempt 3. The last attempt returns above, so no delay follows it.
    const std::chrono::milliseconds delay = EVENT_RETRY_BASE_DELAY * (1 << (attempt - 1));
    log::warn("Event creation failed (attempt {}/{}), retrying in {}ms", attempt,
              MAX_EVENT_ATTEMPTS, delay.count());
    co_await retry_sleeper_(delay);
  }
}

asio::awaitable<Result<void>> ApiClient::refresh_token() {
  std::string url = base_url_ + "/api/v1/auth/refresh";
  log::debug("Refreshing token: POST {}", redact_userinfo(url));
  // Authorized with the token now stored, so the renewal depends on the platform still accepting
  // that one. The body is an empty JSON object.
  Result<http::Response> response = co_await send_authorized("POST", std::move(url), "{}");
  if (!response) {
    co_return fail("Failed to send token refresh request", std::move(response.error()));
  }
  // On each failure path the stored token is left as it was, so a later call can try again with
  // it.
  if (!is_success(response->status)) {
    const std::string message = fmt::format("Failed to refresh token: {} - {}",
                                            status_text(response->status), failure_body(*response));
    log::error("{}", message);
    co_return fail(message);
  }
  Result<RefreshTokenResponse> refreshed = decode_body(response->body, read_refresh_token_response);
  if (!refreshed) {
    co_return fail("Failed to parse token refresh response", std::move(refreshed.error()));
  }
  // Stored, a token that no header can carry would fail every later request before it is sent,
  // until a restart; the old one stays and may still be good. The new one is never shown.
  if (!http::is_header_value(refreshed->token)) {
    co_return fail("Refreshed token is not usable: it cannot be sent as an HTTP header value");
  }
  log::info("Token refreshed successfully, expires at: {}", refreshed->expires_at);
  // Stored last, once the answer has been decoded and the token found fit for a header. The expiry
  // text is only logged; TokenRefreshManager takes its times from the token's own claims.
  store_token(std::move(refreshed->token));
  co_return Result<void>();
}

}  // namespace ondrel
