#pragma once

// The platform API (api/): the HTTP client of the platform's routes (client), the records it
// sends and reads (records) and the background refresh of its bearer token (token_refresh).
// It stands on the rule records (rules/) and on platform/.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.hpp"
#include "api/token_standing.hpp"
#include "metrics/metrics.hpp"
#include "platform/error.hpp"
#include "platform/http/engine.hpp"
#include "platform/http/message.hpp"
#include "platform/runtime/clock.hpp"
#include "rules/records.hpp"

// The sensor's only way to the platform API: health check, the rules of a trigger, event
// creation (once, or with a short bounded retry) and the refresh of the bearer token.
namespace ondrel {

// Attempts in all that create_event_with_retry makes, the first one included.
inline constexpr int MAX_EVENT_ATTEMPTS = 3;
// The wait after the first failed attempt; it doubles after each further failure.
inline constexpr std::chrono::milliseconds EVENT_RETRY_BASE_DELAY{100};
// The error of an event creation called off before it had an outcome (see
// create_event_with_retry). It is no failure of the platform's: nothing retries it.
inline constexpr std::string_view EVENT_CREATION_CANCELLED = "Event creation cancelled";

bool is_cancellation(const Error& error);

// Percent-encodes every byte except A-Z a-z 0-9 - . _ ~ so the text is one path segment.
std::string encode_path_segment(std::string_view text);

// Safe to share between tasks and threads. The operations run on the awaiting coroutine's
// executor; whoever starts one keeps the client alive until it completes.
class ApiClient {
 public:
  // For tests and tools: a client over an engine of its own with the chosen settings.
  static Result<std::shared_ptr<ApiClient>> create(std::string_view api_url, std::string api_token,
                                                   http::Options options,
                                                   std::shared_ptr<Clock> clock = system_clock());

  // Over the process's engine; the retry waits are slept on `clock`. Given metrics, every
  // event creation attempt is counted and timed.
  ApiClient(std::string_view api_url, std::string api_token, std::shared_ptr<http::Engine> engine,
            std::shared_ptr<Clock> clock, std::shared_ptr<SensorMetrics> metrics = nullptr);

  // The configured URL with every trailing "/" removed; request paths are appended to it.
  const std::string& base_url() const noexcept { return base_url_; }

  // A copy of the token that the next request will send.
  std::string current_token() const;

  // Succeeds on any 2xx answer whatever its body; sends no Authorization header.
  asio::awaitable<Result<void>> health_check();

  // The rules bound to a trigger, in the order the platform lists them; the answer may be as
  // long as MAX_LISTING_BYTES.
  asio::awaitable<Result<std::vector<Rule>>> fetch_rules(std::string trigger_ref);

  // One attempt; gives the new event's identifier. A request with an idempotency key sends it
  // as the Idempotency-Key header, and each attempt of a retrying creation sends the same.
  asio::awaitable<Result<std::int64_t>> create_event(CreateEventRequest request);

  // Up to MAX_EVENT_ATTEMPTS attempts, waiting 100 ms, then 200 ms between them; a refusal for
  // lack of permission ends at once. The error is the last attempt's.
  //
  // Every attempt travels on `ticket` (one of its own when none is given), so together they
  // have one request time-out from the first attempt's send, their waits for a turn and the
  // pauses between them included; a retry that the time left cannot cover is not made.
  // Withdrawing the ticket, or cancelling the awaiting coroutine, calls the creation off: it
  // ends with EVENT_CREATION_CANCELLED, with no further attempt and no retry logged.
  //
  // `may_retry`, when given, is asked once a failed attempt is to be retried, before the
  // pause: false ends the creation at once with that attempt's error.
  asio::awaitable<Result<std::int64_t>> create_event_with_retry(
      CreateEventRequest request, std::shared_ptr<http::Ticket> ticket = nullptr,
      std::function<bool()> may_retry = nullptr);

  // The engine's lanes (see http::Engine::lane), for work that sends many requests.
  std::vector<asio::any_io_executor> lanes() const;

  // What the engine under the client has under way.
  http::Load request_load() const noexcept { return engine_->load(); }

  // Whether the platform takes the token, as its answers to creations and refreshes say.
  const TokenStanding& token_standing() const noexcept { return standing_; }

  // Asks for a new token and stores it for every later request; on failure the stored token
  // stays as it was.
  asio::awaitable<Result<void>> refresh_token();

 private:
  // Sends with a fresh copy of the token; a POST carries a JSON body, and `extra` after the
  // usual headers. `max_body_bytes` is the request's own bound on the answer, when not the
  // engine's.
  asio::awaitable<Result<http::Response>> send_authorized(
      std::string method, std::string url, std::string json_body,
      std::shared_ptr<http::Ticket> ticket,
      std::optional<std::size_t> max_body_bytes = std::nullopt,
      std::optional<http::Header> extra = std::nullopt);
  // `status`, when given, receives the answer's status (0 when none came).
  // `request` is the caller's, which outlives the attempt: a copy per attempt would copy its
  // payload too.
  asio::awaitable<Result<std::int64_t>> create_event_on(const CreateEventRequest& request,
                                                        std::shared_ptr<http::Ticket> ticket,
                                                        int* status = nullptr);
  // Follows the platform's word on the token: a 401 answer, or any success.
  void note_token_answer(const Result<http::Response>& sent);
  void store_token(std::string token);
  // "Bearer " and the current token.
  std::string authorization() const;

  const std::string base_url_;
  const std::shared_ptr<http::Engine> engine_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<SensorMetrics> metrics_;
  // Held only to copy or swap the text, never across a request or a wait.
  mutable std::shared_mutex token_mutex_;
  // The Authorization header's value: "Bearer " and the token.
  std::string authorization_;
  TokenStanding standing_;
};

}  // namespace ondrel
