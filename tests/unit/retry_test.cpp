#include "api/client.hpp"

#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "unit/api_test_server.hpp"

namespace ondrel {
namespace {

using std::chrono::milliseconds;
using testing::ApiTestServer;
using testing::RecordingClock;
using testing::Reply;
using testing::run_on_loop;

class EventRetryTest : public ::testing::Test {
 protected:
  ApiTestServer server;
  std::shared_ptr<RecordingClock> clock = std::make_shared<RecordingClock>();
  std::shared_ptr<ApiClient> client =
      ApiClient::create(server.url(), "token", http::Options{}, clock).value();
  log::Capture capture{log::Level::Trace};

  Result<std::int64_t> create_with_replies(std::vector<Reply> replies) {
    server.script("POST", "/api/v1/events", std::move(replies));
    return run_on_loop(client->create_event_with_retry({"core.intervaltimer"}));
  }
};

TEST_F(EventRetryTest, AFailureThenASuccessWaitsOnceAndGivesTheNewIdentifier) {
  const Result<std::int64_t> id =
      create_with_replies({{500, "busy"}, {500, "busy"}, {201, R"({"data": {"id": 9}})"}});
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, 9);
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(clock->waits(), (std::vector<milliseconds>{milliseconds(100), milliseconds(200)}));
  EXPECT_EQ(capture.messages(log::Level::Warn),
            (std::vector<std::string>{
                "Event creation failed (attempt 1/3), retrying in 100ms",
                "Event creation failed (attempt 2/3), retrying in 200ms",
            }));
}

TEST_F(EventRetryTest, ThreeFailuresGiveTheLastErrorWithoutAFinalWait) {
  const Result<std::int64_t> id =
      create_with_replies({{500, "first"}, {503, "second"}, {500, "third"}});
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "Failed to create event: 500 Internal Server Error - third");
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(clock->waits(), (std::vector<milliseconds>{milliseconds(100), milliseconds(200)}));
  EXPECT_EQ(capture.messages(log::Level::Warn).size(), 2u);
  EXPECT_EQ(capture.messages(log::Level::Error).size(), 3u);
}

TEST_F(EventRetryTest, APermissionRefusalEndsAfterTheFirstAttempt) {
  // The second case quotes the phrase in a 500 body, and the body is part of the message.
  const Reply refusals[] = {{403, "forbidden"}, {500, "Insufficient permissions here"}};
  for (const Reply& refusal : refusals) {
    const std::size_t before = server.requests().size();
    capture.clear();
    const Result<std::int64_t> id = create_with_replies({refusal, {201, R"({"data": {"id": 1}})"}});
    ASSERT_FALSE(id) << refusal.status;
    EXPECT_NE(id.error().message().find("Insufficient permissions"), std::string::npos);
    EXPECT_EQ(server.requests().size(), before + 1);
    EXPECT_TRUE(clock->waits().empty());
    EXPECT_TRUE(capture.messages(log::Level::Warn).empty());
    EXPECT_EQ(capture.messages(log::Level::Error).size(), 1u);
  }
  EXPECT_TRUE(
      capture.contains("Failed to create event: 500 Internal Server Error - "
                       "Insufficient permissions here"));
}

TEST_F(EventRetryTest, AnUnreadableSuccessCountsAsAFailedAttempt) {
  const Result<std::int64_t> id =
      create_with_replies({{201, R"({"id": 1})"}, {201, R"({"data": {"id": 2}})"}});
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, 2);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(clock->waits(), std::vector<milliseconds>{milliseconds(100)});
}

TEST(EventRetry, EachAttemptSendsTheTokenStoredAtThatMoment) {
  ApiTestServer server;
  std::shared_ptr<ApiClient> client;
  // The first wait is where the refresher swaps the token in the meantime.
  auto clock = std::make_shared<RecordingClock>();
  clock->on_wait([&client](milliseconds) { run_on_loop(client->refresh_token()); });
  client = ApiClient::create(server.url(), "old", http::Options{}, clock).value();
  server.script("POST", "/api/v1/auth/refresh", {{200, R"({"token": "new", "expires_at": "x"})"}});
  server.script("POST", "/api/v1/events", {{502, "gateway"}, {201, R"({"data": {"id": 3}})"}});
  ASSERT_TRUE(run_on_loop(client->create_event_with_retry({"t"})));
  const std::vector<testing::Recorded> requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].authorization, "Bearer old");
  EXPECT_EQ(requests[2].authorization, "Bearer new");
}

}  // namespace
}  // namespace ondrel
