#include "api/client.hpp"

#include <fmt/format.h>

#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>
#include <mutex>
#include <type_traits>
#include <utility>

#include "api/records.hpp"
#include "platform/http/header_value.hpp"
#include "platform/http/status.hpp"
#include "platform/log.hpp"
#include "platform/url_redact.hpp"

namespace ondrel {
namespace {

constexpr std::string_view kUnreadableBody = "<unable to read response>";

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

// The body of a failure answer as it goes into log lines and errors.
std::string failure_body(const http::Response& response) {
  return response.body ? *response.body : std::string(kUnreadableBody);
}

constexpr std::string_view kBearer = "Bearer ";

// The Authorization header's value, written once per token rather than at every request.
std::string authorization_of(std::string_view token) {
  std::string value;
  value.reserve(kBearer.size() + token.size());
  value.append(kBearer).append(token);
  return value;
}

std::string without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) {
    url.remove_suffix(1);
  }
  return std::string(url);
}

// What a non-2xx answer returns besides logging "{failure}: {status} - {body}".
enum class FailureError { AsLogged, StatusOnly };

// What sets one operation's request apart in its errors and log lines.
struct Operation {
  std::string_view send_error = {};
  std::string_view decode_error = {};  // unused when the success body is not read
  std::string_view failure = {};
  log::Level failure_level = log::Level::Error;
  FailureError failure_error = FailureError::AsLogged;
  // When set, a 403 answer returns the error that the token may not create events for this
  // trigger reference instead; it is written only then, as every attempt has an operation.
  std::optional<std::string_view> forbidden_for = std::nullopt;
};

std::string forbidden_error(std::string_view trigger_ref) {
  return fmt::format(
      "Insufficient permissions to create event for trigger ref '{}'. This sensor token may not "
      "be authorized for this trigger type.",
      trigger_ref);
}

const Operation kHealthCheck{.send_error = "Failed to send health check request",
                             .failure = "Health check failed",
                             .failure_error = FailureError::StatusOnly};
const Operation kFetchRules{.send_error = "Failed to send fetch rules request",
                            .decode_error = "Failed to parse fetch rules response",
                            .failure = "Failed to fetch rules",
                            .failure_level = log::Level::Warn};
const Operation kRefreshToken{.send_error = "Failed to send token refresh request",
                              .decode_error = "Failed to parse token refresh response",
                              .failure = "Failed to refresh token"};

Operation create_event_operation(std::string_view trigger_ref) {
  return {.send_error = "Failed to send create event request",
          .decode_error = "Failed to parse create event response",
          .failure = "Failed to create event",
          .forbidden_for = trigger_ref};
}

// The reader of an operation whose success body is not read at all.
struct IgnoredBody {
  Result<void> operator()(const std::string&) const { return {}; }
};

// Turns what a request gave into the operation's outcome: the send error with its cause; for
// a non-2xx answer the failure, logged here; otherwise the body read by `reader`, where a body
// that could not be read fails the same way as one that does not decode.
template <typename Reader>
auto answer(Result<http::Response> sent, const Operation& operation, Reader reader)
    -> decltype(reader(std::string())) {
  if (!sent) {
    return fail(std::string(operation.send_error), std::move(sent.error()));
  }
  if (!is_success(sent->status)) {
    const std::string status = status_text(sent->status);
    const std::string logged =
        fmt::format("{}: {} - {}", operation.failure, status, failure_body(*sent));
    log::emit(operation.failure_level, "{}", logged);
    if (sent->status == 403 && operation.forbidden_for) {
      return fail(forbidden_error(*operation.forbidden_for));
    }
    if (operation.failure_error == FailureError::StatusOnly) {
      return fail(fmt::format("{}: {}", operation.failure, status));
    }
    return fail(logged);
  }
  if constexpr (std::is_same_v<Reader, IgnoredBody>) {
    return Result<void>();
  } else {
    if (!sent->body) {
      return fail(std::string(operation.decode_error), std::move(sent->body.error()));
    }
    auto value = reader(*sent->body);
    if (!value) {
      return fail(std::string(operation.decode_error), std::move(value.error()));
    }
    return value;
  }
}

// Whether the creation must end now without an outcome: its ticket was withdrawn or the
// coroutine awaiting it is being cancelled (its task stops). A plain call, as co_awaiting
// anything once cancelled throws.
bool called_off(const asio::cancellation_state& state, const http::Ticket& ticket) {
  return state.cancelled() != asio::cancellation_type::none || ticket.withdrawn();
}

// What an attempt that creates no event was, told from what its request gave.
AttemptResult failed_attempt(const Result<http::Response>& sent, bool stopped) {
  if (stopped) {
    return AttemptResult::cancelled;
  }
  if (!sent) {
    return AttemptResult::no_answer;
  }
  if (is_success(sent->status)) {
    return AttemptResult::bad_answer;
  }
  return sent->status >= 500 ? AttemptResult::server_error : AttemptResult::rejected;
}

// A retry that would start only when the creation's time is up could only fail.
bool time_allows(const http::Ticket& ticket, std::chrono::milliseconds delay) {
  const auto left = ticket.time_left();
  return !left || *left > delay;
}

}  // namespace

bool is_cancellation(const Error& error) {
  return error.message() == EVENT_CREATION_CANCELLED;
}

std::string encode_path_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.append(fmt::format("%{:02X}", static_cast<unsigned char>(c)));
    }
  }
  return out;
}

Result<std::shared_ptr<ApiClient>> ApiClient::create(std::string_view api_url,
                                                     std::string api_token, http::Options options,
                                                     std::shared_ptr<Clock> clock) {
  Result<std::shared_ptr<http::Engine>> engine = http::Engine::create(std::move(options));
  if (!engine) {
    return std::unexpected(std::move(engine.error()));
  }
  return std::make_shared<ApiClient>(api_url, std::move(api_token), std::move(*engine),
                                     std::move(clock));
}

ApiClient::ApiClient(std::string_view api_url, std::string api_token,
                     std::shared_ptr<http::Engine> engine, std::shared_ptr<Clock> clock,
                     std::shared_ptr<SensorMetrics> metrics)
    : base_url_(without_trailing_slashes(api_url)),
      engine_(std::move(engine)),
      clock_(std::move(clock)),
      metrics_(std::move(metrics)),
      authorization_(authorization_of(api_token)) {}

std::vector<asio::any_io_executor> ApiClient::lanes() const {
  return engine_->lanes();
}

std::string ApiClient::current_token() const {
  std::shared_lock lock(token_mutex_);
  return authorization_.substr(kBearer.size());
}

std::string ApiClient::authorization() const {
  std::shared_lock lock(token_mutex_);
  return authorization_;
}

void ApiClient::store_token(std::string token) {
  std::string written = authorization_of(token);
  // Swapped, so the old text is freed after the lock is released.
  std::unique_lock lock(token_mutex_);
  authorization_.swap(written);
}

asio::awaitable<Result<http::Response>> ApiClient::send_authorized(
    std::string method, std::string url, std::string json_body,
    std::shared_ptr<http::Ticket> ticket, std::optional<std::size_t> max_body_bytes,
    std::optional<http::Header> extra) {
  http::Request request{
      std::move(method), std::move(url), {}, std::move(json_body), max_body_bytes};
  request.headers.reserve(extra ? 3 : 2);
  request.headers.push_back({"Authorization", authorization()});
  if (request.method == "POST") {
    request.headers.push_back({"Content-Type", "application/json"});
  }
  if (extra) {
    request.headers.push_back(std::move(*extra));
  }
  // Not a coroutine of its own: the engine's send owns the request, and the caller awaits it
  // directly, a frame and a resumption fewer on every attempt.
  return engine_->send(std::move(request), std::move(ticket));
}

asio::awaitable<Result<void>> ApiClient::health_check() {
  std::string url = base_url_ + "/health";
  log::debug("Health check: GET {}", redact_userinfo(url));
  // Named: g++ 12 corrupts an aggregate temporary inside a co_await expression.
  http::Request request{"GET", url, {}, {}};
  Result<http::Response> sent = co_await engine_->send(std::move(request));
  Result<void> health = answer(std::move(sent), kHealthCheck, IgnoredBody());
  if (health) {
    log::info("Health check succeeded");
  }
  co_return health;
}

asio::awaitable<Result<std::vector<Rule>>> ApiClient::fetch_rules(std::string trigger_ref) {
  std::string url = base_url_ + "/api/v1/triggers/" + encode_path_segment(trigger_ref) + "/rules";
  log::debug("Fetching rules: GET {}", redact_userinfo(url));
  Result<http::Response> sent =
      co_await send_authorized("GET", std::move(url), {}, nullptr, MAX_LISTING_BYTES);
  Result<std::vector<Rule>> rules = answer(std::move(sent), kFetchRules, read_rules_response);
  if (rules) {
    log::info("Fetched {} rules for trigger ref {}", rules->size(), trigger_ref);
  }
  co_return rules;
}

asio::awaitable<Result<std::int64_t>> ApiClient::create_event(CreateEventRequest request) {
  co_return co_await create_event_on(request, nullptr);
}

void ApiClient::note_token_answer(const Result<http::Response>& sent) {
  if (!sent) {
    return;
  }
  if (sent->status == 401) {
    if (standing_.refused(clock_->now())) {
      log::warn(
          "The platform refuses the API token: every event creation and token refresh fails "
          "until it takes one");
      if (metrics_) {
        metrics_->token_refused(true);
      }
    }
  } else if (is_success(sent->status) && standing_.accepted()) {
    log::info("The platform takes the API token again");
    if (metrics_) {
      metrics_->token_refused(false);
    }
  }
}

asio::awaitable<Result<std::int64_t>> ApiClient::create_event_on(
    const CreateEventRequest& request, std::shared_ptr<http::Ticket> ticket, int* status) {
  std::string url = base_url_ + "/api/v1/events";
  if (log::enabled(log::Level::Debug)) {  // its address is written out only for the line
    log::debug("Creating event: POST {} (trigger_ref={})", redact_userinfo(url),
               request.trigger_ref);
  }
  const Operation operation = create_event_operation(request.trigger_ref);
  Result<std::string> body = to_json(request);
  if (!body) {
    co_return fail(std::string(operation.send_error), std::move(body.error()));
  }
  const http::Ticket* attempt_ticket = ticket.get();
  const Clock::SteadyTime began = metrics_ ? clock_->steady_now() : Clock::SteadyTime();
  std::optional<http::Header> key;
  if (request.idempotency_key) {
    key = http::Header{"Idempotency-Key", *request.idempotency_key};
  }
  Result<http::Response> sent = co_await send_authorized(
      "POST", std::move(url), std::move(*body), std::move(ticket), std::nullopt, std::move(key));
  const Clock::SteadyTime ended = metrics_ ? clock_->steady_now() : Clock::SteadyTime();
  std::optional<AttemptResult> failure;
  if (metrics_) {
    // The caller keeps the ticket until the creation ends, so it is still there to ask.
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    failure = failed_attempt(
        sent, attempt_ticket != nullptr && called_off(cancellation, *attempt_ticket));
  }
  note_token_answer(sent);
  if (status != nullptr) {
    *status = sent ? sent->status : 0;
  }
  Result<std::int64_t> id = answer(std::move(sent), operation, read_create_event_response);
  if (metrics_) {
    metrics_->event_attempt(id ? AttemptResult::created : *failure, ended - began);
  }
  if (id) {
    log::info("Event created successfully: id={}, trigger_ref={}", *id, request.trigger_ref);
  }
  co_return id;
}

asio::awaitable<Result<std::int64_t>> ApiClient::create_event_with_retry(
    CreateEventRequest request, std::shared_ptr<http::Ticket> ticket,
    std::function<bool()> may_retry) {
  if (!ticket) {
    ticket = std::make_shared<http::Ticket>();
  }
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  for (int attempt = 1;; ++attempt) {
    // Checked before each attempt too: a task cancelled before it ran must send nothing.
    if (called_off(cancellation, *ticket)) {
      co_return fail(std::string(EVENT_CREATION_CANCELLED));
    }
    int status = 0;
    Result<std::int64_t> id = co_await create_event_on(request, ticket, &status);
    if (id) {
      co_return id;
    }
    // A request cut short by the caller failed for no fault of the platform's.
    if (called_off(cancellation, *ticket)) {
      co_return fail(std::string(EVENT_CREATION_CANCELLED));
    }
    // A refusal does not go away by asking again, nor does a token the platform does not take.
    const bool refused =
        status == 401 || id.error().message().find("Insufficient permissions") != std::string::npos;
    const std::chrono::milliseconds delay = EVENT_RETRY_BASE_DELAY * (1 << (attempt - 1));
    if (refused || attempt >= MAX_EVENT_ATTEMPTS || !time_allows(*ticket, delay)) {
      co_return id;
    }
    if (may_retry && !may_retry()) {
      co_return id;
    }
    log::warn("Event creation failed (attempt {}/{}), retrying in {}ms", attempt,
              MAX_EVENT_ATTEMPTS, delay.count());
    if (co_await clock_->sleep_for(delay) == Wake::cancelled) {
      co_return fail(std::string(EVENT_CREATION_CANCELLED));
    }
  }
}

asio::awaitable<Result<void>> ApiClient::refresh_token() {
  std::string url = base_url_ + "/api/v1/auth/refresh";
  log::debug("Refreshing token: POST {}", redact_userinfo(url));
  Result<http::Response> sent = co_await send_authorized("POST", std::move(url), "{}", nullptr);
  note_token_answer(sent);
  Result<RefreshTokenResponse> refreshed =
      answer(std::move(sent), kRefreshToken, read_refresh_token_response);
  if (!refreshed) {
    co_return std::unexpected(std::move(refreshed.error()));
  }
  // Stored, a token that no header can carry would fail every later request before it is sent,
  // until a restart; the old one stays and may still be good. The new one is never shown.
  if (!http::is_header_value(refreshed->token)) {
    co_return fail("Refreshed token is not usable: it cannot be sent as an HTTP header value");
  }
  log::info("Token refreshed successfully, expires at: {}", refreshed->expires_at);
  store_token(std::move(refreshed->token));
  co_return Result<void>();
}

}  // namespace ondrel
