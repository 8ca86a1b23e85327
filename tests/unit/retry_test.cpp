#include "api/client.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <thread>

#include "platform/log.hpp"
#include "unit/api_test_server.hpp"
#include "unit/metric_samples.hpp"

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

TEST(EventRetry, CountsAndTimesEachAttemptByWhatItGot) {
  ApiTestServer server;
  auto metrics = std::make_shared<SensorMetrics>();
  const auto client_to = [&metrics](const std::string& url) {
    return std::make_shared<ApiClient>(url, "token", http::Engine::create().value(),
                                       std::make_shared<RecordingClock>(), metrics);
  };
  server.script("POST", "/api/v1/events",
                {{503, "busy"}, {404, "gone"}, {201, R"({"data": {"id": 3}})"}});
  ASSERT_TRUE(run_on_loop(client_to(server.url())->create_event_with_retry({"t"})));
  // A plain 500 is the server's fault as much as a 503; a 499 is the request's.
  server.script("POST", "/api/v1/events",
                {{500, "oops"}, {499, "odd"}, {201, R"({"data": {"id": 6}})"}});
  ASSERT_TRUE(run_on_loop(client_to(server.url())->create_event_with_retry({"t"})));
  // Port 9 on loopback refuses at once: three attempts with no answer.
  ASSERT_FALSE(run_on_loop(client_to("http://127.0.0.1:9")->create_event_with_retry({"t"})));
  server.script("POST", "/api/v1/events", {{201, R"({"id": 4})"}, {201, R"({"data": {"id": 5}})"}});
  ASSERT_TRUE(run_on_loop(client_to(server.url())->create_event_with_retry({"t"})));

  const auto attempts = [&metrics](const char* result) {
    return testing::sample(*metrics, "ondrel_event_attempts_total", {{"result", result}});
  };
  EXPECT_EQ(attempts("created"), 3);
  EXPECT_EQ(attempts("server_error"), 2);
  EXPECT_EQ(attempts("rejected"), 2);
  EXPECT_EQ(attempts("bad_answer"), 1);
  EXPECT_EQ(attempts("no_answer"), 3);
  EXPECT_EQ(testing::sample(*metrics, "ondrel_event_request_seconds"), 11);
}

// How a test calls a creation off, and when.
enum class CallOff {
  ticket_before_start,
  ticket_while_on_the_wire,
  task_while_on_the_wire,
  ticket_in_the_pause,
  task_in_the_pause,
};

// A creation run on a loop of its own, as a task of the service would run it: the test can
// cancel the task (from any thread) and withdraw the creation's ticket.
class CalledOffCreation {
 public:
  explicit CalledOffCreation(ApiClient& client) : client_(client) {}

  // Cancels the task as a stopping task group does, and returns once the cancellation was
  // emitted on the task's loop.
  void cancel_task() {
    std::promise<void> emitted;
    asio::post(io_, [&] {
      signal_.emit(asio::cancellation_type::terminal);
      emitted.set_value();
    });
    emitted.get_future().wait();
  }

  std::shared_ptr<http::Ticket> ticket() const { return ticket_; }

  Result<std::int64_t> run() {
    auto outcome =
        asio::co_spawn(io_, client_.create_event_with_retry({"core.intervaltimer"}, ticket_),
                       asio::bind_cancellation_slot(signal_.slot(), asio::use_future));
    io_.run();
    return outcome.get();
  }

 private:
  ApiClient& client_;
  asio::io_context io_;
  asio::cancellation_signal signal_;
  std::shared_ptr<http::Ticket> ticket_ = std::make_shared<http::Ticket>();
};

// Called off, a creation ends as cancelled however far it got: no attempt after that, and no
// retry announced for a request that the calling off cut short.
TEST_F(EventRetryTest, ACreationCalledOffEndsCancelledWithoutARetry) {
  struct Case {
    CallOff how;
    std::size_t requests;
    std::size_t warnings;
    // The attempt metric: one cut short counts as cancelled, not as the 500 it got.
    double cancelled_attempts;
    double failed_attempts;
  };
  const Case cases[] = {
      {CallOff::ticket_before_start, 0, 0, 0, 0},
      {CallOff::ticket_while_on_the_wire, 1, 0, 1, 0},
      {CallOff::task_while_on_the_wire, 1, 0, 1, 0},
      {CallOff::ticket_in_the_pause, 1, 1, 0, 1},
      {CallOff::task_in_the_pause, 1, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.how));
    auto fresh_clock = std::make_shared<RecordingClock>();
    auto metrics = std::make_shared<SensorMetrics>();
    auto fresh_client = std::make_shared<ApiClient>(
        server.url(), "token", http::Engine::create().value(), fresh_clock, metrics);
    CalledOffCreation creation(*fresh_client);
    const std::size_t before = server.requests().size();
    capture.clear();
    server.handle("POST", "/api/v1/events", [&](const testing::Recorded&) {
      if (c.how == CallOff::ticket_while_on_the_wire) {
        creation.ticket()->withdraw();
      } else if (c.how == CallOff::task_while_on_the_wire) {
        creation.cancel_task();  // the answer below then reaches nobody
      }
      return Reply{500, "busy"};
    });
    if (c.how == CallOff::ticket_before_start) {
      creation.ticket()->withdraw();
    } else if (c.how == CallOff::ticket_in_the_pause) {
      fresh_clock->on_wait([&](milliseconds) { creation.ticket()->withdraw(); });
    } else if (c.how == CallOff::task_in_the_pause) {
      fresh_clock->cancel_at(1);
    }

    const Result<std::int64_t> id = creation.run();
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), EVENT_CREATION_CANCELLED);
    EXPECT_TRUE(is_cancellation(id.error()));
    EXPECT_EQ(server.requests().size(), before + c.requests);
    EXPECT_EQ(capture.messages(log::Level::Warn).size(), c.warnings);
    const auto attempts = [&metrics](const char* result) {
      return testing::sample(*metrics, "ondrel_event_attempts_total", {{"result", result}});
    };
    EXPECT_EQ(attempts("cancelled"), c.cancelled_attempts);
    EXPECT_EQ(attempts("server_error"), c.failed_attempts);
  }
}

// The key is the request's, sent unchanged with every attempt of the creation; a request with
// none sends no such header.
TEST_F(EventRetryTest, EveryAttemptCarriesTheSameIdempotencyKey) {
  server.script("POST", "/api/v1/events",
                {{500, "down"}, {503, "busy"}, {201, R"({"data": {"id": 9}})"}});
  CreateEventRequest keyed("core.intervaltimer");
  keyed.idempotency_key = R"("core.intervaltimer:42:2027-01-04T11:19:49Z")";
  ASSERT_TRUE(run_on_loop(client->create_event_with_retry(keyed)));
  ASSERT_TRUE(run_on_loop(client->create_event_with_retry({"core.intervaltimer"})));
  std::vector<std::optional<std::string>> keys;
  for (const testing::Recorded& request : server.requests()) {
    keys.push_back(request.idempotency_key);
  }
  const std::optional<std::string> none;
  EXPECT_EQ(keys, (std::vector<std::optional<std::string>>{
                      keyed.idempotency_key, keyed.idempotency_key, keyed.idempotency_key, none}));
}

// Asked before each retry, the caller can keep the creation from retrying: it ends with the
// failure it had, after no pause.
TEST_F(EventRetryTest, ARetryTheCallerHoldsBackIsNotMade) {
  server.script("POST", "/api/v1/events", {{500, "down"}});
  int asked = 0;
  const Result<std::int64_t> id = run_on_loop(
      client->create_event_with_retry({"t"}, nullptr, [&asked] { return ++asked < 2; }));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "Failed to create event: 500 Internal Server Error - down");
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(clock->waits(), std::vector<milliseconds>{milliseconds(100)});
}

// All attempts share one request time-out: a retry that would start with too little of it
// left is not made, and the failure that came first is the outcome.
TEST(EventRetry, ARetryTheTimeLeftCannotCoverIsNotMade) {
  ApiTestServer server;
  server.handle("POST", "/api/v1/events", [](const testing::Recorded&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    return Reply{500, "slow and failing"};
  });
  auto clock = std::make_shared<RecordingClock>();
  auto client = ApiClient::create(server.url(), "token",
                                  http::Options{.request_timeout = milliseconds(300)}, clock)
                    .value();
  log::Capture capture{log::Level::Warn};
  const Result<std::int64_t> id = run_on_loop(client->create_event_with_retry({"t"}));
  ASSERT_FALSE(id);
  // The answer, or the time-out had the machine been slow: either way, no second attempt.
  EXPECT_FALSE(is_cancellation(id.error()));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(clock->waits().empty());
  EXPECT_TRUE(capture.messages(log::Level::Warn).empty());
}
}  // namespace
}  // namespace ondrel
