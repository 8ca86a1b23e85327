#include "api/kept_token.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <set>
#include <string>

#include "api/token_refresh.hpp"
#include "platform/log.hpp"
#include "unit/api_test_server.hpp"
#include "unit/temp_folder.hpp"
#include "unit/test_tokens.hpp"

namespace ondrel {
namespace {

using testing::ApiTestServer;
using testing::RecordingClock;
using testing::run_on_loop;
using testing::TempFolder;
using testing::token_with_claims;

std::string token_issued_at(std::int64_t iat, std::int64_t lifetime = 3600) {
  return token_with_claims(
      fmt::format(R"({{"sub":"sensor","iat":{},"exp":{}}})", iat, iat + lifetime));
}

TEST(KeptTokenWins, OnlyWhenItExpiresLaterOrAloneHasAnExpiryAhead) {
  struct Case {
    std::optional<std::int64_t> configured;
    std::optional<std::int64_t> kept;
    bool kept_wins;
  };
  constexpr std::int64_t kNow = 5000;
  const Case cases[] = {
      {4600, 7480, true},           // the configured one ran out while the service was down
      {9000, 7480, false},          // a newer token was configured: it wins
      {7480, 7480, false},          // a tie is the operator's
      {4600, std::nullopt, false},  // an expiry that cannot be told never wins
      {std::nullopt, 7480, true},   // ... and loses to one ahead of now
      {std::nullopt, 4000, false},  // ... but not to one gone by
      {std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kept_token_wins(c.configured, c.kept, kNow), c.kept_wins)
        << c.configured.value_or(-1) << " " << c.kept.value_or(-1);
  }
  EXPECT_EQ(token_expiry(token_issued_at(1000)), 4600);
  EXPECT_EQ(token_expiry(token_with_claims(R"({"sub": "sensor"})")), std::nullopt);
  EXPECT_EQ(token_expiry("not-a-jwt"), std::nullopt);
}

class KeptTokenTest : public ::testing::Test {
 protected:
  ApiTestServer server;
  log::Capture capture{log::Level::Trace};
  std::shared_ptr<RecordingClock> clock = std::make_shared<RecordingClock>(1000);
  TempFolder state;
  std::shared_ptr<const KeptToken> kept = std::make_shared<const KeptToken>(state.path());

  std::shared_ptr<ApiClient> client_with(std::string token) {
    return ApiClient::create(server.url(), std::move(token), http::Options{}, clock).value();
  }

  Result<bool> check_once(std::shared_ptr<ApiClient> client,
                          std::shared_ptr<const KeptToken> keeper) {
    TokenRefreshManager manager(std::move(client), 0.8, clock, nullptr, std::move(keeper));
    return run_on_loop(manager.check_and_refresh());
  }

  void refresh_answers(const std::string& token) {
    server.script("POST", "/api/v1/auth/refresh",
                  {{200, fmt::format(R"({{"token": "{}", "expires_at": "x"}})", token)}});
  }

  // The token is a secret: no log line may carry it.
  void expect_never_logged(const std::string& token) {
    for (const std::string& message : capture.messages()) {
      EXPECT_EQ(message.find(token), std::string::npos) << message;
    }
  }
};

TEST_F(KeptTokenTest, ARestartAfterTheConfiguredTokenExpiredGoesOnWithTheKeptOne) {
  const std::string configured = token_issued_at(1000);  // expires at 4600
  const std::string refreshed = token_issued_at(3880);   // expires at 7480

  // The first run refreshes at 80 % of the configured token's hour and keeps the new token.
  clock->set_now(3880);
  refresh_answers(refreshed);
  const Result<bool> first = check_once(client_with(configured), kept);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(*first);
  EXPECT_EQ(state.names(), (std::set<std::string>{std::string(KEPT_TOKEN_NAME)}));
  EXPECT_EQ(state.read(KEPT_TOKEN_NAME), refreshed);
  EXPECT_EQ(state.mode(KEPT_TOKEN_NAME), 0600u);

  // Down past the configured token's expiry, then started again with the same settings.
  clock->set_now(5000);
  const std::shared_ptr<ApiClient> restarted =
      client_with(choose_start_token(configured, *kept, *clock));
  EXPECT_EQ(restarted->current_token(), refreshed);
  EXPECT_TRUE(capture.contains("Starting with the API token kept in " + kept->path() +
                               ": it expires later than the configured one"));
  server.script("POST", "/api/v1/events", {{201, R"({"data": {"id": 7}})"}});
  EXPECT_EQ(run_on_loop(restarted->create_event(CreateEventRequest("timer"))).value_or(0), 7);
  EXPECT_EQ(server.requests().back().authorization, "Bearer " + refreshed);

  // It goes on refreshing from the kept token, keeping each new one.
  const std::string next = token_issued_at(6760);
  clock->set_now(6760);
  refresh_answers(next);
  ASSERT_TRUE(check_once(restarted, kept).value_or(false));
  EXPECT_EQ(server.requests().back().target, "/api/v1/auth/refresh");
  EXPECT_EQ(server.requests().back().authorization, "Bearer " + refreshed);
  EXPECT_EQ(state.read(KEPT_TOKEN_NAME), next);
  EXPECT_EQ(state.mode(KEPT_TOKEN_NAME), 0600u);
  for (const std::string& token : {configured, refreshed, next}) {
    expect_never_logged(token);
  }
}

TEST_F(KeptTokenTest, ATornOrUnreadableKeptFileIsIgnoredWithAWarning) {
  const std::string configured = token_issued_at(1000);
  const std::string later = token_issued_at(3880);
  const std::string torn = later.substr(0, later.size() / 2);
  for (const std::string& content :
       {torn, std::string(), std::string("\n"), std::string("\x01\xff\x00\x7f", 4),
        token_with_claims(R"({"sub": "sensor"})")}) {
    capture.clear();
    state.write(KEPT_TOKEN_NAME, content);
    EXPECT_EQ(choose_start_token(configured, *kept, *clock), configured);
    EXPECT_EQ(capture.messages(log::Level::Warn),
              (std::vector<std::string>{"Ignoring the kept API token " + kept->path() +
                                        ": it holds no token whose expiry can be read"}));
    if (!content.empty()) {
      expect_never_logged(content);
    }
  }
  // A folder where the file should be cannot be read as one.
  ::unlink(state.file(KEPT_TOKEN_NAME).c_str());
  ASSERT_EQ(::mkdir(state.file(KEPT_TOKEN_NAME).c_str(), 0700), 0);
  capture.clear();
  EXPECT_EQ(choose_start_token(configured, *kept, *clock), configured);
  EXPECT_EQ(capture.messages(log::Level::Warn),
            (std::vector<std::string>{"Ignoring the kept API token " + kept->path() +
                                      ": Is a directory"}));
}

TEST_F(KeptTokenTest, WithoutAKeptFileTheConfiguredTokenStartsSilently) {
  const std::string configured = token_issued_at(1000);
  EXPECT_EQ(choose_start_token(configured, *kept, *clock), configured);
  EXPECT_TRUE(capture.messages(log::Level::Warn).empty());
  EXPECT_TRUE(capture.messages(log::Level::Info).empty());
}

// The running service has its token in memory; only the next start misses the copy.
TEST_F(KeptTokenTest, AFailedKeepIsAWarningAndTheRefreshStillHolds) {
  const std::string refreshed = token_issued_at(3880);
  clock->set_now(3880);
  refresh_answers(refreshed);
  const std::shared_ptr<ApiClient> client = client_with(token_issued_at(1000));
  const std::string gone = state.file("gone");
  const Result<bool> checked = check_once(client, std::make_shared<const KeptToken>(gone));
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_TRUE(*checked);
  EXPECT_EQ(client->current_token(), refreshed);
  EXPECT_EQ(capture.messages(log::Level::Warn),
            (std::vector<std::string>{
                "Failed to keep the refreshed API token for the next start: Failed to create a "
                "temporary file in " +
                gone + ": No such file or directory"}));
  EXPECT_TRUE(capture.messages(log::Level::Error).empty());
  expect_never_logged(refreshed);
}

}  // namespace
}  // namespace ondrel
