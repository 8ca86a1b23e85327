#include "api/token_refresh.hpp"

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <atomic>
#include <cstdint>
#include <future>
#include <limits>
#include <thread>

#include "platform/log.hpp"
#include "platform/runtime/task_group.hpp"
#include "unit/api_test_server.hpp"
#include "unit/test_tokens.hpp"

namespace ondrel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ApiTestServer;
using testing::encode_url_safe;
using testing::RecordingClock;
using testing::Reply;
using testing::run_on_loop;
using testing::token_with_claims;
using testing::token_with_payload;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Doubled braces are literal ones to fmt. With a threshold of 0.8 such a token is due at iat +
// 2880.
std::string one_hour_token(std::int64_t iat) {
  return token_with_claims(fmt::format(R"({{"sub":"sensor","iat":{},"exp":{}}})", iat, iat + 3600));
}

TEST(DecodeClaims, ReadsTheMiddleSegmentInEitherBase64Form) {
  struct Case {
    std::string token;
    JwtClaims claims;
  };
  // JwtClaims is filled in the order exp, iat, sub. Absent claims are expected as 0 or an empty
  // string, and claims it has no field for, such as role, are ignored.
  const Case cases[] = {
      {token_with_claims(R"({"exp": 4600, "iat": 1000, "sub": "sensor", "role": ["x"]})"),
       {4600, 1000, "sensor"}},
      {token_with_claims(R"({"sub": "sensor"})"), {0, 0, "sensor"}},
      {token_with_claims(R"({"exp": -5})"), {-5, 0, ""}},
      // Empty first and last segments are fine.
      {"." + encode_url_safe(R"({"iat": 7})") + ".", {0, 7, ""}},
      // The standard alphabet with its padding: {"sub":"sensor"} and {"sub":"~~~"}.
      {token_with_payload("eyJzdWIiOiJzZW5zb3IifQ=="), {0, 0, "sensor"}},
      {token_with_payload("eyJzdWIiOiJ+fn4ifQ=="), {0, 0, "~~~"}},
      {token_with_payload("eyJzdWIiOiJ-fn4ifQ"), {0, 0, "~~~"}},
  };
  for (const Case& c : cases) {
    // The token is printed with each failure because the cases have no names. Asserting success
    // first keeps claims-> from being used on an error.
    const Result<JwtClaims> claims = decode_claims(c.token);
    ASSERT_TRUE(claims) << c.token << ": " << claims.error().message();
    EXPECT_EQ(claims->exp, c.claims.exp) << c.token;
    EXPECT_EQ(claims->iat, c.claims.iat) << c.token;
    EXPECT_EQ(claims->sub, c.claims.sub) << c.token;
  }
}

TEST(DecodeClaims, ReportsEachFaultWithItsText) {
  // Whole messages are compared, positions included. In the first Base64 case the symbol 45 is the
  // character '-', found at offset 11 of the payload counted from 0. Three dots make four parts
  // and are refused, while two dots make three empty parts, pass the split and fail only when the
  // empty payload is parsed.
  const std::pair<std::string, std::string> cases[] = {
      {"no-dots-at-all", "Invalid JWT format: expected 3 parts"},
      {"a.b", "Invalid JWT format: expected 3 parts"},
      {"a.b.c.d", "Invalid JWT format: expected 3 parts"},
      {"...", "Invalid JWT format: expected 3 parts"},
      // Padding with URL-safe symbols fits neither form; the standard decoder's reason shows.
      {token_with_payload("eyJzdWIiOiJ-fn4ifQ=="),
       "Failed to decode JWT payload: Invalid symbol 45, offset 11."},
      {token_with_payload("eyJzdWIiOiJ+fn4ifQ"), "Failed to decode JWT payload: Invalid padding"},
      {token_with_payload("eyJzdWIiOiJzZW5zb3IifQ="),
       "Failed to decode JWT payload: Invalid padding"},
      {"..", "Failed to parse JWT claims: EOF while parsing a value at line 1 column 0"},
      {token_with_claims(R"({"exp": "4600"})"),
       "Failed to parse JWT claims: invalid type: string \"4600\", expected i64 at line 1 "
       "column 14"},
      {token_with_claims(R"({"exp": 4600.0})"),
       "Failed to parse JWT claims: invalid type: floating point `4600.0`, expected i64 at line "
       "1 column 14"},
      {token_with_claims(R"({"iat": 1, "iat": 2})"),
       "Failed to parse JWT claims: duplicate field `iat` at line 1 column 16"},
      {token_with_claims(R"({"sub": null})"),
       "Failed to parse JWT claims: invalid type: null, expected a string at line 1 column 12"},
      {token_with_claims("5"),
       "Failed to parse JWT claims: invalid type: integer `5`, expected struct JwtClaims at line "
       "1 column 1"},
  };
  for (const auto& [token, message] : cases) {
    const Result<JwtClaims> claims = decode_claims(token);
    ASSERT_FALSE(claims) << token;
    EXPECT_EQ(claims.error().message(), message) << token;
  }
}

TEST(RefreshPoint, TruncatesTheShareAndSaturatesAtTheLimits) {
  struct Case {
    std::int64_t iat;
    std::int64_t exp;
    double threshold;
    std::int64_t refresh_at;
  };
  // The result is iat plus the truncated product of lifetime and threshold: 4600 - 1000 = 3600,
  // times 0.8 is 2880, so 3880. In the last case the doubled lifetime lies below the 64-bit range
  // and is held at kMin, and adding -10 has to stay there too instead of wrapping.
  const Case cases[] = {
      {1000, 4600, 0.8, 3880},
      {1000, 1007, 0.8, 1005},  // 5.6 truncates to 5
      {0, 0, 0.8, 0},
      {1000, 990, 0.8, 992},  // expiry before issue: -8 truncates toward zero
      {1000, 4600, 1.0, 4600},
      {10, kMax, 2.0, kMax},
      {kMin, kMax, 0.8, kMin + 7378697629483821056},  // ttl saturates at the maximum
      {-10, kMin, 2.0, kMin},
  };
  for (const Case& c : cases) {
    // The table lists iat before exp, but JwtClaims takes exp first, hence the swapped order.
    EXPECT_EQ(refresh_point({c.exp, c.iat, ""}, c.threshold), c.refresh_at)
        << c.iat << " " << c.exp << " " << c.threshold;
  }
}

TEST(PercentText, IsTheShortestDecimal) {
  EXPECT_EQ(percent_text(0.8), "80");
  EXPECT_EQ(percent_text(0.755), "75.5");
  EXPECT_EQ(percent_text(1.0), "100");
  EXPECT_EQ(percent_text(0.123), "12.3");
  // A large value has to be written out in digits, without an exponent.
  EXPECT_EQ(percent_text(1e20), "10000000000000000000000");
}

// GoogleTest builds a new fixture for each test, so requests, captured messages and recorded waits
// start empty. Within a test they add up, across several managers or clients too.
class TokenRefreshTest : public ::testing::Test {
 protected:
  ApiTestServer server;
  log::Capture capture{log::Level::Trace};
  // Starts at Unix second 2000; its sleeps return at once and move it on.
  std::shared_ptr<RecordingClock> clock = std::make_shared<RecordingClock>(2000);

  std::shared_ptr<ApiClient> client_with(std::string token) {
    return ApiClient::create(server.url(), std::move(token), http::Options{}).value();
  }

  // The manager shares the clock with the fixture, so a test can still move the time or choose the
  // wait to cancel after creating it.
  TokenRefreshManager manager_for(std::shared_ptr<ApiClient> client) {
    return TokenRefreshManager(std::move(client), 0.8, clock);
  }

  // Runs the loop until its wait number `waits` is cancelled, as stopping its task does.
  void run_for_waits(TokenRefreshManager& manager, std::size_t waits) {
    // Has to come before the loop starts: with sleeps that return at once, nothing else would end
    // it. The cancelled wait is recorded too, so cancelling wait 9 leaves nine entries.
    clock->cancel_at(waits);
    asio::io_context context;
    auto finished = asio::co_spawn(context, manager.run(), asio::use_future);
    context.run();
    // get() rethrows whatever escaped the coroutine. A cancelled wait has to end the loop with a
    // successful result, not an error.
    EXPECT_TRUE(finished.get());
  }

  std::vector<seconds> waits() const {
    std::vector<seconds> out;
    for (const milliseconds wait : clock->waits()) {
      // The cast drops fractions of a second, so comparisons of these values are exact only to the
      // second.
      out.push_back(std::chrono::duration_cast<seconds>(wait));
    }
    return out;
  }

  void refresh_answers(std::string new_token) {
    // The expires_at text is no time at all, so a test passes only if the renewal does not depend
    // on reading it as one.
    server.script("POST", "/api/v1/auth/refresh",
                  {{200, fmt::format(R"({{"token": "{}", "expires_at": "later"}})", new_token)}});
  }
};

TEST_F(TokenRefreshTest, ATokenBeforeItsRefreshPointIsLeftAlone) {
  TokenRefreshManager manager =
      manager_for(client_with(token_with_claims(R"({"iat": 1000, "exp": 4600})")));
  // Calls a single check directly, without the loop, so no wait is involved. At 2000 the refresh
  // point 3880 is 1880 seconds away and the expiry 2600.
  const Result<bool> refreshed = run_on_loop(manager.check_and_refresh());
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  EXPECT_FALSE(*refreshed);
  EXPECT_EQ(capture.messages(log::Level::Debug),
            (std::vector<std::string>{
                "Token check: iat=1000, exp=4600, ttl=3600s, refresh_at=3880, now=2000",
                "Token still valid, refresh in 1880 seconds (expires in 2600 seconds)"}));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(TokenRefreshTest, RefreshesFromTheRefreshPointOnEvenWhenExpired) {
  const std::string old_token = token_with_claims(R"({"iat": 1000, "exp": 4600})");
  // 3880 is the refresh point itself, which shows that the bound is inclusive. The remaining time
  // is exp - now and goes negative after expiry: 4600 - 5000 = -400.
  const std::pair<std::int64_t, std::string> cases[] = {
      {3880, "Token refresh threshold reached, refreshing (expires in 720 seconds)"},
      {5000, "Token refresh threshold reached, refreshing (expires in -400 seconds)"},
  };
  for (const auto& [at, message] : cases) {
    clock->set_now(at);
    refresh_answers("token-2");
    // Each round needs a new client, because the previous one now holds token-2.
    const std::shared_ptr<ApiClient> client = client_with(old_token);
    TokenRefreshManager manager = manager_for(client);
    const Result<bool> refreshed = run_on_loop(manager.check_and_refresh());
    ASSERT_TRUE(refreshed) << refreshed.error().message();
    EXPECT_TRUE(*refreshed);
    EXPECT_TRUE(capture.contains(message)) << message;
    // The renewal request is authorized with the old token, and the client takes over the new one
    // only from the reply. back() is used because the server still holds the request of the
    // earlier round.
    EXPECT_EQ(server.requests().back().authorization, "Bearer " + old_token);
    EXPECT_EQ(client->current_token(), "token-2");
  }
}

TEST_F(TokenRefreshTest, ABrokenTokenIsRetriedWithDoublingWaitsAndNeverSent) {
  TokenRefreshManager manager = manager_for(client_with("not-a-jwt"));
  run_for_waits(manager, 9);
  // The wait doubles from 60 up to 1920; the next step would be 3840 and is capped at 3600, where
  // it stays.
  EXPECT_EQ(waits(), (std::vector<seconds>{seconds(60), seconds(120), seconds(240), seconds(480),
                                           seconds(960), seconds(1920), seconds(3600),
                                           seconds(3600), seconds(3600)}));
  const std::vector<std::string> messages = capture.messages();
  // Asserted because the next three lines index the messages, whose order shows that the loop
  // checks first and waits afterwards.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0], "Token refresh manager started (threshold: 80%)");
  EXPECT_EQ(messages[1], "Token refresh failed: Invalid JWT format: expected 3 parts");
  EXPECT_EQ(messages[2], "Retrying token refresh in 60s");
  EXPECT_TRUE(capture.contains("Retrying token refresh in 3600s"));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(TokenRefreshTest, AFailureAfterASuccessRestartsTheRetriesAtAMinute) {
  // Without times every check is due; the renewed token is again due, so the loop falls back
  // to the hourly check rather than renewing it every second.
  const std::string timeless = token_with_claims(R"({"sub": "sensor"})");
  const std::string success = fmt::format(R"({{"token": "{}", "expires_at": "x"}})", timeless);
  // Replies are used in order, one for each check, and match the five waits: success 3600,
  // failures 60 and 120, success 3600, failure 60. Had the success not reset the doubling, the
  // last wait would be 240.
  server.script("POST", "/api/v1/auth/refresh",
                {{200, success}, {500, "down"}, {500, "down"}, {200, success}, {502, "down"}});
  TokenRefreshManager manager = manager_for(client_with(timeless));
  run_for_waits(manager, 5);
  EXPECT_EQ(waits(), (std::vector<seconds>{seconds(3600), seconds(60), seconds(120), seconds(3600),
                                           seconds(60)}));
  EXPECT_EQ(server.requests().size(), 5u);
  EXPECT_TRUE(capture.contains("Token refresh successful"));
  EXPECT_TRUE(capture.contains(
      "Token refresh failed: Failed to refresh token: 500 Internal Server Error - down"));
  EXPECT_TRUE(
      capture.contains("Token refresh threshold reached, refreshing (expires in -2000 "
                       "seconds)"));
}

TEST_F(TokenRefreshTest, AOneHourTokenIsRenewedAtItsRefreshPointNotAfterItExpired) {
  constexpr std::int64_t kIssued = 1'700'000'000;
  clock->set_now(kIssued);
  // Atomic so that the handler may set it on a thread other than the one that reads it below.
  std::atomic<std::int64_t> refreshed_at = 0;
  server.handle("POST", "/api/v1/auth/refresh", [&](const testing::Recorded&) {
    refreshed_at = clock->now().unix_seconds();
    // The new token is issued at the clock's current time, so it is due 2880 seconds after the
    // renewal and not after kIssued.
    return Reply{200, fmt::format(R"({{"token": "{}", "expires_at": "x"}})",
                                  one_hour_token(clock->now().unix_seconds()))};
  });
  const std::shared_ptr<ApiClient> client = client_with(one_hour_token(kIssued));
  TokenRefreshManager manager = manager_for(client);
  run_for_waits(manager, 2);
  EXPECT_EQ(refreshed_at, kIssued + 2880);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(client->current_token(), one_hour_token(kIssued + 2880));
  // The loop sleeps right up to the refresh point because that is nearer than the hourly limit. A
  // fixed wait of 3600 would wake it just as the token expires. The second wait belongs to the
  // renewed token and is the one cancelled, hence a single request.
  EXPECT_EQ(waits(), (std::vector<seconds>{seconds(2880), seconds(2880)}));
  EXPECT_TRUE(capture.contains("Token refresh not needed yet"));
  EXPECT_TRUE(capture.contains("Token refresh successful"));
}

TEST_F(TokenRefreshTest, ALongLivedTokenIsStillCheckedHourly) {
  TokenRefreshManager manager = manager_for(
      client_with(token_with_claims(R"({"iat": 2000, "exp": 38000})")));  // due at 30800
  // The refresh point is 28800 seconds away at first and 25200 after one hour, so both waits are
  // cut to 3600.
  run_for_waits(manager, 2);
  EXPECT_EQ(waits(), (std::vector<seconds>{seconds(3600), seconds(3600)}));
}

// In the service the refresher is a task of the task group, on the real clock: stopping the
// group ends its minute-long retry wait at once, and the stop is not reported as a failure.
TEST_F(TokenRefreshTest, RunsAsAnOwnedTaskThatStopsWhenItsGroupStops) {
  asio::thread_pool pool(2);
  // Declared before the group because the spawned coroutine works on this manager, which has to
  // outlive it. Locals are destroyed in reverse order.
  TokenRefreshManager manager(client_with("bad"), 0.8, system_clock());
  TaskGroup group(pool.get_executor());
  group.spawn("token refresh", manager.run());
  // The first check runs on a pool thread, so the test waits for the message that announces the
  // retry. Stopping earlier could end the task before it got that far.
  while (!capture.contains("Retrying token refresh in 60s")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  group.stop();
  // Blocks this thread until the group's tasks have ended, while the pool's threads run them. It
  // comes before join() so that the outcome can be checked first.
  asio::co_spawn(pool, group.wait(), asio::use_future).get();
  EXPECT_TRUE(capture.contains("Token refresh manager started (threshold: 80%)"));
  EXPECT_TRUE(capture.contains("Token refresh failed: Invalid JWT format: expected 3 parts"));
  for (const std::string& message : capture.messages(log::Level::Error)) {
    EXPECT_FALSE(message.starts_with("Task ")) << message;
  }
  pool.join();
}

// The refresher renews the token while events are created from several threads; every
// request carries one whole token, the old or the new.
TEST_F(TokenRefreshTest, RefreshesWhileEventsAreCreatedOnOtherThreads) {
  // Due at 1000 + 800 = 1800, so the first check at 2000 renews it at once.
  const std::string old_token = token_with_claims(R"({"iat": 1000, "exp": 2000})");
  refresh_answers("token-2");
  server.script("POST", "/api/v1/events", {{201, R"({"data": {"id": 1}})"}});
  const std::shared_ptr<ApiClient> client = client_with(old_token);
  asio::thread_pool pool(4);
  const CreateEventRequest event("t");
  std::vector<std::future<Result<std::int64_t>>> created;
  // Forty requests are started before the refresher and forty after it, so that the token can
  // change while some are under way. The one scripted reply has to serve all 80.
  for (int i = 0; i < 40; ++i) {
    created.push_back(asio::co_spawn(pool, client->create_event(event), asio::use_future));
  }
  // Cancelling the first wait limits the refresher to one check, and so to one renewal.
  clock->cancel_at(1);
  TokenRefreshManager manager = manager_for(client);
  auto refresher = asio::co_spawn(pool, manager.run(), asio::use_future);
  for (int i = 0; i < 40; ++i) {
    created.push_back(asio::co_spawn(pool, client->create_event(event), asio::use_future));
  }
  // Every future is collected before the test goes on, so event and client outlive the calls that
  // use them and the request list is complete when it is read.
  for (auto& id : created) {
    EXPECT_TRUE(id.get());
  }
  EXPECT_TRUE(refresher.get());
  pool.join();
  EXPECT_EQ(clock->waits().size(), 1u);
  EXPECT_EQ(client->current_token(), "token-2");
  // The list includes the renewal request. Which events carry which token depends on timing, so
  // either is accepted, but a mixture of the two would match neither.
  for (const testing::Recorded& request : server.requests()) {
    EXPECT_TRUE(request.authorization == "Bearer " + old_token ||
                request.authorization == "Bearer token-2");
  }
}

}  // namespace
}  // namespace ondrel
