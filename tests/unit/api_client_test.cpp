/*
 * Drives the API client over real HTTP against a scripted local server and checks what it returns,
 * sends and logs. A typical test scripts a reply for a method and path, runs one client coroutine
 * to its end through run_on_loop, then compares the result with the server's recorded requests and
 * the captured log lines. Scripts must be in place before the call, since an unscripted path
 * answers 404. Scripting the same method and path again replaces the earlier replies, which is how
 * the loops feed one client a series of answers. The readers, the serializer and the key builder
 * are also called directly, without a server.
 */
#include "api/client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/thread_pool.hpp>
#include <future>

#include "api/records.hpp"
#include "platform/log.hpp"
#include "unit/api_test_server.hpp"

namespace ondrel {
namespace {

using testing::ApiTestServer;
using testing::Recorded;
using testing::Reply;
using testing::run_on_loop;

// The token that make_client gives to new clients. The expected headers spell it out as "Bearer
// token-1", so a change here must be made there too.
constexpr std::string_view kToken = "token-1";

// Creation itself is checked here, so tests can use the returned client at once. The default of
// five seconds leaves room for slow machines; the timeout test passes 300 ms to end quickly.
std::shared_ptr<ApiClient> make_client(
    const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  http::Options options;
  options.request_timeout = timeout;
  Result<std::shared_ptr<ApiClient>> client = ApiClient::create(url, std::string(kToken), options);
  // The streamed text is evaluated only if the check fails, so error() is not touched on a
  // success. The same holds for the other checks below that stream an error.
  EXPECT_TRUE(client) << client.error().message();
  return *client;
}

// A port on 127.0.0.1 that refuses connections: bound, then closed again.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port stays 0 and bind lets the kernel pick a free one; getsockname then writes
  // the chosen port back into the same structure.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The port is stored in network byte order and must be turned round before it is printed into a
  // URL.
  return ntohs(address.sin_port);
}

// The server is declared before the client because the client's URL needs the port that the server
// has already bound; it also outlives the client, as members are destroyed in reverse. GoogleTest
// builds a new fixture for each test, so scripts, recorded requests and the current token start
// afresh.
class ApiClientTest : public ::testing::Test {
 protected:
  ApiTestServer server;
  std::shared_ptr<ApiClient> client = make_client(server.url());
  log::Capture capture{log::Level::Trace};

  // Counts every request since the fixture was built, so call it before a test sends its second
  // one. With no request it returns a blank record, which spares the caller a front() on an empty
  // vector and lets its own comparisons run on.
  Recorded only_request() const {
    const std::vector<Recorded> requests = server.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? Recorded{} : requests.front();
  }
};

TEST_F(ApiClientTest, BaseUrlLosesEveryTrailingSlashAndKeepsItsPath) {
  const std::pair<std::string, std::string> cases[] = {
      {server.url(), server.url()},
      {server.url() + "/", server.url()},
      {server.url() + "///", server.url()},
      {server.url() + "/platform/", server.url() + "/platform"},
  };
  // These clients are only created and send nothing, which is why only_request() further down
  // still finds a single request.
  for (const auto& [configured, expected] : cases) {
    EXPECT_EQ(make_client(configured)->base_url(), expected);
  }
  // Checks the joined path as sent: "/platform//" loses both slashes, then "/health" is appended,
  // giving "/platform/health". One slash left over would miss this script and end in 404.
  server.script("GET", "/platform/health", {{200, "up"}});
  ASSERT_TRUE(run_on_loop(make_client(server.url() + "/platform//")->health_check()));
  EXPECT_EQ(only_request().target, "/platform/health");
  EXPECT_TRUE(capture.contains("Health check: GET " + server.url() + "/platform/health"));
}

TEST_F(ApiClientTest, HealthCheckTakesAny2xxWithoutSendingTheToken) {
  // The bodies are not valid JSON, so success shows that the status alone decides. 299 is the
  // upper end of the accepted range.
  for (const Reply& reply : {Reply{200, "not json"}, Reply{204, ""}, Reply{299, "{"}}) {
    server.script("GET", "/health", {reply});
    const Result<void> health = run_on_loop(client->health_check());
    EXPECT_TRUE(health) << reply.status << ": " << health.error().message();
  }
  // The optional tells a missing header from a blank one: the server fills it only if the request
  // has an Authorization header.
  for (const Recorded& request : server.requests()) {
    EXPECT_FALSE(request.authorization.has_value());
  }
  // The comparison is exact, so the "Health check: GET" line must be logged at a level other than
  // Info.
  EXPECT_EQ(capture.messages(log::Level::Info),
            std::vector<std::string>(3, "Health check succeeded"));
}

TEST_F(ApiClientTest, HealthCheckFailureLogsTheBodyButReturnsOnlyTheStatus) {
  server.script("GET", "/health", {{503, "down for maintenance"}});
  const Result<void> health = run_on_loop(client->health_check());
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().message(), "Health check failed: 503 Service Unavailable");
  EXPECT_EQ(capture.messages(log::Level::Error),
            std::vector<std::string>{
                "Health check failed: 503 Service Unavailable - down for maintenance"});
}

TEST_F(ApiClientTest, FetchRulesEncodesTheReferenceAndKeepsTheOrder) {
  // The ids come as 2 then 1, so sorting would show up. The unknown member "extra" must be
  // ignored, and a null trigger_params is accepted, whereas a missing one is refused in the next
  // test.
  server.script("GET", "/api/v1/triggers/core.intervaltimer/rules",
                {{200,
                  R"({"data": [{"id": 2, "trigger_params": {"unit": "seconds"}, "enabled": true},
                               {"id": 1, "trigger_params": null, "enabled": false}],
                      "extra": 1})"}});
  const Result<std::vector<Rule>> rules = run_on_loop(client->fetch_rules("core.intervaltimer"));
  ASSERT_TRUE(rules) << rules.error().message();
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].id, 2);
  EXPECT_EQ((*rules)[0].trigger_params, json::Value({{"unit", "seconds"}}));
  EXPECT_TRUE((*rules)[0].enabled);
  EXPECT_EQ((*rules)[1].id, 1);
  EXPECT_TRUE((*rules)[1].trigger_params.is_null());
  // Must stay ahead of the second fetch below, after which there is more than one request.
  EXPECT_EQ(only_request().authorization, "Bearer token-1");
  EXPECT_TRUE(capture.contains("Fetching rules: GET " + server.url() +
                               "/api/v1/triggers/core.intervaltimer/rules"));
  EXPECT_TRUE(capture.contains("Fetched 2 rules for trigger ref core.intervaltimer"));

  // Letters, digits and "-", ".", "_", "~" pass unchanged. Anything else is encoded byte by byte
  // in upper-case hex, so the two UTF-8 bytes of one accented letter become %C3%A9.
  EXPECT_EQ(encode_path_segment("core.interval_timer-1~"), "core.interval_timer-1~");
  EXPECT_EQ(encode_path_segment("a b/c?d%e\xc3\xa9"), "a%20b%2Fc%3Fd%25e%C3%A9");
  // The script is found by the decoded path, while the recorded target keeps the encoding. The
  // slash inside the reference must travel as %2F, or it would split the reference into two
  // segments.
  server.script("GET", "/api/v1/triggers/a b/c/rules", {{200, R"({"data": []})"}});
  ASSERT_TRUE(run_on_loop(client->fetch_rules("a b/c")));
  EXPECT_EQ(server.requests().back().target, "/api/v1/triggers/a%20b%2Fc/rules");
  EXPECT_TRUE(capture.contains("Fetched 0 rules for trigger ref a b/c"));
}

TEST_F(ApiClientTest, FetchRulesRefusesBodiesThatAreNotTheEnvelope) {
  // Among these are a bare array without the "data" envelope, a rule lacking trigger_params, and a
  // repeated "data" key, which a lenient parser would let through.
  const std::string bodies[] = {
      R"([{"id": 1, "trigger_params": null, "enabled": true}])",
      R"({"data": [{"id": 1, "enabled": true}]})",
      R"({"data": [], "data": []})",
      "",
  };
  for (const std::string& body : bodies) {
    server.script("GET", "/api/v1/triggers/t/rules", {{200, body}});
    const Result<std::vector<Rule>> rules = run_on_loop(client->fetch_rules("t"));
    ASSERT_FALSE(rules) << body;
    EXPECT_EQ(rules.error().message(), "Failed to parse fetch rules response");
    // Asserted, not just expected, because the next check dereferences the cause. That cause has
    // to give the position of the fault in the body, while the outer message stays the same for
    // each of them.
    ASSERT_NE(rules.error().cause(), nullptr);
    EXPECT_NE(rules.error().cause()->message().find(" at line "), std::string::npos)
        << rules.error().cause()->message();
  }
}

// Reading an answer costs a multiple of its size, so a larger one is refused before it is read.
TEST_F(ApiClientTest, AnswersOverTheSizeLimitAreRefusedUnread) {
  // Spaces after a JSON value are legal, so padding changes the size and nothing else. The size
  // must be at least the text's own length, since resize would otherwise cut it.
  const auto padded = [](std::string json, std::size_t size) {
    json.resize(size, ' ');
    return json;
  };
  const std::string over = fmt::format("answer of {} bytes is over the limit of {} bytes",
                                       MAX_ANSWER_BYTES + 1, MAX_ANSWER_BYTES);
  // One byte over the limit. The JSON itself is well formed, so the size is the only ground for
  // refusal.
  const std::string event = padded(R"({"data": {"id": 1}})", MAX_ANSWER_BYTES + 1);
  EXPECT_EQ(read_create_event_response(event).error().message(), over);
  const std::string token = padded(R"({"token": "t", "expires_at": "x"})", MAX_ANSWER_BYTES + 1);
  EXPECT_EQ(read_refresh_token_response(token).error().message(), over);
  // The limit is inclusive: the same JSON padded to exactly MAX_ANSWER_BYTES is still read.
  EXPECT_TRUE(read_create_event_response(padded(R"({"data": {"id": 1}})", MAX_ANSWER_BYTES)));
}

// A rule as platforms list it: the three members the sensor reads among a dozen it does not,
// of every JSON kind.
std::string full_record(std::int64_t id, bool enabled) {
  // Doubled braces come out as single ones, {0} is the id and {1} prints as true or false. With id
  // 7 the record holds "ref": "ops.rule_7" and "interval": 7. The strings are raw, so the
  // backslashes reach the JSON reader as escapes it has to handle.
  return fmt::format(
      R"({{"name": "rule_{0}", "pack": "ops", "ref": "ops.rule_{0}", "id": {0},)"
      R"( "description": "Ticks every {0} s for the \"ops\" team \u2014 see \\runbook.",)"
      R"( "criteria": {{"trigger.count": {{"type": "gt", "pattern": [0, 1.5e3, null]}}}},)"
      R"( "trigger_params": {{"unit": "seconds", "interval": {0}}}, "enabled": {1},)"
      R"( "action": {{"ref": "core.local", "parameters": {{"cmd": "echo", "env": []}}}},)"
      R"( "tags": [{{}}, [], false], "context": {{"user": "admin"}}, "metadata_file": null}})",
      id, enabled);
}

TEST_F(ApiClientTest, ListingsFarOverTheAnswerLimitAreReadWhole) {
  std::string body = R"({"data": [)";
  std::int64_t count = 0;
  // Stops at the first record that takes the body past twice the answer limit. The total has to
  // stay within MAX_LISTING_BYTES, the larger bound that applies to listings.
  while (body.size() <= 2 * MAX_ANSWER_BYTES) {
    // Here count is still the zero-based index, so the first record gets id 1 and no leading
    // comma. Indexes divisible by 3 are disabled, that is ids 1, 4, 7 and so on.
    body += (count > 0 ? ",\n" : "") + full_record(count + 1, count % 3 != 0);
    ++count;
  }
  body += "]}";
  server.script("GET", "/api/v1/triggers/t/rules", {{200, body}});

  const Result<std::vector<Rule>> rules = run_on_loop(client->fetch_rules("t"));

  ASSERT_TRUE(rules) << rules.error().message() << ": " << rules.error().cause()->message();
  ASSERT_EQ(rules->size(), static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    // Repeats the rule used to build the body: for i = 3 it expects id 4, interval 4 and enabled
    // false.
    const Rule expected{i + 1, json::Value{{"unit", "seconds"}, {"interval", i + 1}}, i % 3 != 0};
    // ASSERT ends the test at the first wrong rule; EXPECT could print a failure for each of a
    // very long list.
    ASSERT_EQ((*rules)[static_cast<std::size_t>(i)], expected) << "rule " << i + 1;
  }
  EXPECT_TRUE(capture.contains(fmt::format("Fetched {} rules for trigger ref t", count)));
}

// The listing's own bound stops an answer that would never end: announced longer, it is
// refused at its head, none of the body read.
TEST_F(ApiClientTest, ListingsAnnouncedOverTheirLimitAreRefusedAtTheHead) {
  Reply endless{200, R"({"data": [)", true};
  // The server announces this length, sends only the few bytes of the body and then drops the
  // connection, so no huge body is needed.
  endless.announced_bytes = MAX_LISTING_BYTES + 1;
  server.script("GET", "/api/v1/triggers/t/rules", {endless});

  const Result<std::vector<Rule>> rules = run_on_loop(client->fetch_rules("t"));

  ASSERT_FALSE(rules);
  EXPECT_EQ(rules.error().message(), "Failed to parse fetch rules response");
  ASSERT_NE(rules.error().cause(), nullptr);
  // The cause names the size bound and not a broken connection, which shows that the announced
  // length triggered the refusal.
  EXPECT_EQ(rules.error().cause()->message(),
            fmt::format("Response body larger than {} bytes", MAX_LISTING_BYTES));
}

TEST_F(ApiClientTest, FetchRulesFailureIsAWarningWithTheBody) {
  server.script("GET", "/api/v1/triggers/t/rules", {{404, "no such trigger"}});
  const Result<std::vector<Rule>> rules = run_on_loop(client->fetch_rules("t"));
  ASSERT_FALSE(rules);
  const std::string expected = "Failed to fetch rules: 404 Not Found - no such trigger";
  EXPECT_EQ(rules.error().message(), expected);
  // The log line and the returned error share one text, body included. The level is Warn here,
  // while failed health checks and failed event creation log at Error.
  EXPECT_EQ(capture.messages(log::Level::Warn), std::vector<std::string>{expected});
}

TEST_F(ApiClientTest, CreateEventWritesTheDeclaredMembersCompactly) {
  server.script("POST", "/api/v1/events", {{201, R"({"data": {"id": 42}, "message": "ok"})"}});
  // The keys are given out of order on purpose: "b" before "a" and "z" before "y". The body is
  // compared byte for byte, so it fixes sorted keys inside the JSON values, declared order for the
  // members themselves, and no spaces.
  CreateEventRequest full{"core.intervaltimer", json::Value::parse(R"({"b": 1, "a": [true]})"),
                          json::Value::parse(R"({"z": null, "y": "x"})"), "rule_7"};
  const Result<std::int64_t> id = run_on_loop(client->create_event(full));
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, 42);
  const Recorded request = only_request();
  EXPECT_EQ(request.body, R"({"trigger_ref":"core.intervaltimer","payload":{"a":[true],"b":1},)"
                          R"("config":{"y":"x","z":null},"trigger_instance_id":"rule_7"})");
  EXPECT_EQ(request.content_type, "application/json");
  EXPECT_EQ(request.authorization, "Bearer token-1");
  EXPECT_TRUE(capture.contains("Creating event: POST " + server.url() +
                               "/api/v1/events (trigger_ref=core.intervaltimer)"));
  EXPECT_TRUE(
      capture.contains("Event created successfully: id=42, trigger_ref=core.intervaltimer"));

  // An unset optional is left out altogether, whereas a config that holds a JSON null is written
  // as null in the next check. The two must not be merged.
  EXPECT_EQ(to_json(CreateEventRequest{"core.x"}).value(), R"({"trigger_ref":"core.x"})");
  EXPECT_EQ(to_json(CreateEventRequest{"t", std::nullopt, json::Value(), std::nullopt}).value(),
            R"({"trigger_ref":"t","config":null})");
  // The byte 0xff can never occur in UTF-8, so the text has no JSON form and serialization must
  // report an error.
  EXPECT_FALSE(to_json(CreateEventRequest{"t", json::Value("\xff")}));
}

// One key per trigger, rule and due second, whatever else differs; written as a Structured
// Field string, so quoted, with a quote or backslash in the reference escaped.
TEST(EventKey, NamesTheTriggerTheRuleAndTheDueSecondAsAQuotedString) {
  constexpr std::int64_t kDue = 1'799'061'589;  // 2027-01-04T11:19:49Z
  struct Case {
    std::string_view trigger_ref;
    std::int64_t rule_id;
    std::int64_t due_second;
    std::optional<std::string> key;
  };
  // The first four cases change one part at a time: second, rule, then trigger. Second 0 gives the
  // epoch date, and a negative rule id is written with its sign. In the escaping case, a"b\c gains
  // a backslash before both the quote and the backslash.
  const Case cases[] = {
      {"core.intervaltimer", 42, kDue, R"("core.intervaltimer:42:2027-01-04T11:19:49Z")"},
      {"core.intervaltimer", 42, kDue + 1, R"("core.intervaltimer:42:2027-01-04T11:19:50Z")"},
      {"core.intervaltimer", 43, kDue, R"("core.intervaltimer:43:2027-01-04T11:19:49Z")"},
      {"core.crontimer", 42, kDue, R"("core.crontimer:42:2027-01-04T11:19:49Z")"},
      {"core.datetimetimer", -1, 0, R"("core.datetimetimer:-1:1970-01-01T00:00:00Z")"},
      {R"(a"b\c)", 1, 0, R"("a\"b\\c:1:1970-01-01T00:00:00Z")"},
      // What such a string cannot carry, and a second with no date, give no key at all.
      {"caf\xc3\xa9", 1, 0, std::nullopt},
      {"tab\there", 1, 0, std::nullopt},
      {"core.intervaltimer", 1, Instant::MAX_UNIX_SECONDS + 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.trigger_ref));
    EXPECT_EQ(event_key(c.trigger_ref, c.rule_id, c.due_second), c.key);
  }
}

TEST_F(ApiClientTest, CreateEventRefusesAnswersWithoutTheDataEnvelope) {
  // An id outside the envelope, a fraction, and 9223372036854775808, which is one more than a
  // signed 64-bit integer can hold. None may be rounded or wrapped into an id.
  for (const std::string body :
       {R"({"id": 42})", R"({"data": {"id": 4.2}})", R"({"data": {"id": 9223372036854775808}})"}) {
    server.script("POST", "/api/v1/events", {{201, body}});
    const Result<std::int64_t> id = run_on_loop(client->create_event({"t"}));
    ASSERT_FALSE(id) << body;
    EXPECT_EQ(id.error().message(), "Failed to parse create event response");
    ASSERT_NE(id.error().cause(), nullptr);
  }
  // The lowest 64-bit value still fits, so the range check must not refuse it.
  server.script("POST", "/api/v1/events", {{201, R"({"data": {"id": -9223372036854775808}})"}});
  EXPECT_EQ(run_on_loop(client->create_event({"t"})).value(), INT64_MIN);
}

TEST_F(ApiClientTest, CreateEventNamesAPermissionRefusal) {
  server.script("POST", "/api/v1/events", {{403, "denied"}});
  const Result<std::int64_t> id = run_on_loop(client->create_event({"core.crontimer"}));
  ASSERT_FALSE(id);
  // For 403 the caller gets a sentence naming the trigger and without the server's body; the
  // status and body go to the log instead.
  EXPECT_EQ(id.error().message(),
            "Insufficient permissions to create event for trigger ref 'core.crontimer'. This "
            "sensor token may not be authorized for this trigger type.");
  EXPECT_EQ(capture.messages(log::Level::Error),
            std::vector<std::string>{"Failed to create event: 403 Forbidden - denied"});

  // Any other failure status takes the general form; 500 stands for them here, with the body in
  // the returned error.
  server.script("POST", "/api/v1/events", {{500, "boom"}});
  const Result<std::int64_t> failed = run_on_loop(client->create_event({"t"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Failed to create event: 500 Internal Server Error - boom");
}

TEST_F(ApiClientTest, RefreshStoresTheNewTokenForLaterRequests) {
  // Unlike rules and events, this answer has no "data" envelope; the next test checks that a
  // wrapped one is refused.
  server.script("POST", "/api/v1/auth/refresh",
                {{200, R"({"token": "token-2", "expires_at": "2030-01-01T00:00:00Z"})"}});
  server.script("POST", "/api/v1/events", {{201, R"({"data": {"id": 1}})"}});
  ASSERT_TRUE(run_on_loop(client->refresh_token()));
  EXPECT_EQ(client->current_token(), "token-2");
  ASSERT_TRUE(run_on_loop(client->create_event({"t"})));
  // The refresh itself still goes out with the old token, and only the request after it carries
  // the new one.
  const std::vector<Recorded> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].authorization, "Bearer token-1");
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[0].content_type, "application/json");
  EXPECT_EQ(requests[1].authorization, "Bearer token-2");
  EXPECT_TRUE(capture.contains("Refreshing token: POST " + server.url() + "/api/v1/auth/refresh"));
  EXPECT_TRUE(capture.contains("Token refreshed successfully, expires at: 2030-01-01T00:00:00Z"));
}

TEST_F(ApiClientTest, FailedRefreshKeepsTheOldToken) {
  // In turn: a wrapped answer, a missing expires_at, one of the wrong type, and complete JSON
  // whose connection closes 100 bytes short of the announced length. Each contains token-2, so
  // storing the token before the whole answer is accepted would show.
  const Reply replies[] = {
      {200, R"({"data": {"token": "token-2", "expires_at": "2030-01-01T00:00:00Z"}})"},
      {200, R"({"token": "token-2"})"},
      {200, R"({"token": "token-2", "expires_at": 5})"},
      {200, R"({"token": "token-2", "expires_at": "x"})", true},
  };
  for (const Reply& reply : replies) {
    server.script("POST", "/api/v1/auth/refresh", {reply});
    const Result<void> refreshed = run_on_loop(client->refresh_token());
    ASSERT_FALSE(refreshed) << reply.body;
    EXPECT_EQ(refreshed.error().message(), "Failed to parse token refresh response");
    EXPECT_NE(refreshed.error().cause(), nullptr);
    EXPECT_EQ(client->current_token(), kToken);
  }
  server.script("POST", "/api/v1/auth/refresh", {{401, "expired"}});
  const Result<void> refused = run_on_loop(client->refresh_token());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Failed to refresh token: 401 Unauthorized - expired");
  EXPECT_TRUE(capture.contains("Failed to refresh token: 401 Unauthorized - expired"));
  EXPECT_EQ(client->current_token(), kToken);
}

// One request of each operation, with the texts that differ between them.
struct Operation {
  std::string name;
  std::string method;
  std::string path;
  // The common signature that lets operations with different result types sit in one table. The
  // client is passed by reference and must outlive the coroutine.
  std::function<asio::awaitable<Result<void>>(ApiClient&)> call;
  std::string send_error;
  std::string decode_error;  // empty for the health check, which reads no success body
  std::string failure;       // the logged failure, with {status} and {body}
};

// Drops the value and keeps the error as it is, so checks on its message and cause work the same
// for each operation.
template <typename T>
Result<void> outcome(const Result<T>& result) {
  if (!result) {
    return std::unexpected(result.error());
  }
  return {};
}

// Health check and refresh already return Result<void>; the rule and event wrappers below go
// through outcome() to reach the same type.
asio::awaitable<Result<void>> call_health_check(ApiClient& client) {
  Result<void> result = co_await client.health_check();
  co_return result;
}
asio::awaitable<Result<void>> call_fetch_rules(ApiClient& client) {
  co_return outcome(co_await client.fetch_rules("t"));
}
asio::awaitable<Result<void>> call_create_event(ApiClient& client) {
  co_return outcome(co_await client.create_event({"t"}));
}
asio::awaitable<Result<void>> call_refresh_token(ApiClient& client) {
  Result<void> result = co_await client.refresh_token();
  co_return result;
}

// The paths must match the arguments in the wrappers: call_fetch_rules asks for trigger "t", hence
// "/triggers/t/rules". If they drift apart, the server answers 404 in place of the scripted reply.
std::vector<Operation> operations() {
  return {
      {"health_check", "GET", "/health", call_health_check, "Failed to send health check request",
       "", "Health check failed: {status} - {body}"},
      {"fetch_rules", "GET", "/api/v1/triggers/t/rules", call_fetch_rules,
       "Failed to send fetch rules request", "Failed to parse fetch rules response",
       "Failed to fetch rules: {status} - {body}"},
      {"create_event", "POST", "/api/v1/events", call_create_event,
       "Failed to send create event request", "Failed to parse create event response",
       "Failed to create event: {status} - {body}"},
      {"refresh_token", "POST", "/api/v1/auth/refresh", call_refresh_token,
       "Failed to send token refresh request", "Failed to parse token refresh response",
       "Failed to refresh token: {status} - {body}"},
  };
}

std::string filled(std::string text, std::string_view status, std::string_view body) {
  // 8 is the length of "{status}" and 6, below, that of "{body}". Both placeholders must be
  // present: find would otherwise return npos and replace would throw.
  text.replace(text.find("{status}"), 8, status);
  text.replace(text.find("{body}"), 6, body);
  return text;
}

TEST_F(ApiClientTest, EveryOperationReportsASendErrorWithItsCauseAndLogsNothing) {
  const auto refusing = make_client("http://127.0.0.1:" + std::to_string(closed_port()));
  for (const Operation& operation : operations()) {
    // Clears the lines of the previous operation, so a stray message is charged to the one that
    // logged it.
    capture.clear();
    const Result<void> result = run_on_loop(operation.call(*refusing));
    ASSERT_FALSE(result) << operation.name;
    EXPECT_EQ(result.error().message(), operation.send_error);
    EXPECT_NE(result.error().cause(), nullptr) << operation.name;
    // Only these levels have to stay silent; the line announcing a request may still appear at a
    // lower one.
    for (const log::Level level : {log::Level::Error, log::Level::Warn, log::Level::Info}) {
      EXPECT_TRUE(capture.messages(level).empty()) << operation.name;
    }
  }
}

TEST_F(ApiClientTest, AnUnreadableBodyFailsTheDecodeOrStandsInForTheErrorBody) {
  for (const Operation& operation : operations()) {
    // The body stops in the middle of a key and the connection drops, so reading fails before any
    // decoding could succeed.
    server.script(operation.method, operation.path, {{200, R"({"da)", true}});
    const Result<void> success = run_on_loop(operation.call(*client));
    if (operation.decode_error.empty()) {
      EXPECT_TRUE(success) << operation.name << " reads no success body";
    } else {
      ASSERT_FALSE(success) << operation.name;
      EXPECT_EQ(success.error().message(), operation.decode_error);
      EXPECT_NE(success.error().cause(), nullptr);
    }

    capture.clear();
    server.script(operation.method, operation.path, {{500, "partial", true}});
    const Result<void> failure = run_on_loop(operation.call(*client));
    ASSERT_FALSE(failure) << operation.name;
    // The bytes that did arrive, "partial", must not be logged as if they were the whole body; the
    // fixed text takes their place.
    const std::string logged =
        filled(operation.failure, "500 Internal Server Error", "<unable to read response>");
    EXPECT_TRUE(capture.contains(logged)) << operation.name << ": " << logged;
  }
}

TEST(ApiClientTimeout, AServerThatNeverAnswersEndsInTheSendError) {
  // Accepts connections in the kernel's backlog but never reads or answers.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const auto client = make_client("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)),
                                  std::chrono::milliseconds(300));
  // The kernel completes the handshake, so connecting works and only the answer is missing until
  // the 300 ms run out. The listening socket has to stay open until this returns, or the call
  // could fail for another reason.
  const Result<std::int64_t> id = run_on_loop(client->create_event({"t"}));
  ::close(fd);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "Failed to send create event request");
  EXPECT_NE(id.error().cause(), nullptr);
}

// A stored token that no header can carry would fail every later request until a restart, so
// a refresh refuses it, keeps the old one and never shows the new one.
TEST_F(ApiClientTest, ARefreshedTokenThatNoHeaderCanCarryIsRefused) {
  // These are pieces of JSON text, not the final tokens: the strings are raw, so the reader turns
  // \r\n into a real line break. They cover control characters, DEL, a non-ASCII letter, and
  // blanks at either end.
  const std::string unusable[] = {
      R"(Qt\r\nX-Injected: 1)",
      R"(Qt\n)",
      R"(Qt\u0000x)",
      R"(Qt\u0001)",
      R"(Qt\u007f)",
      R"(Qt\u00e9)",
      R"( Qt)",
      R"(Qt\t)",
      "",
  };
  server.script("POST", "/api/v1/events", {{201, R"({"data": {"id": 1}})"}});
  for (const std::string& token : unusable) {
    server.script("POST", "/api/v1/auth/refresh",
                  {{200, R"({"token": ")" + token + R"(", "expires_at": "soon"})"}});
    const Result<void> refreshed = run_on_loop(client->refresh_token());
    ASSERT_FALSE(refreshed) << token;
    // "Qt" marks the new token, so finding it anywhere in the full report, causes included, would
    // mean the refused token had leaked into an error.
    EXPECT_EQ(refreshed.error().report().find("Qt"), std::string::npos) << token;
    EXPECT_EQ(refreshed.error().message(),
              "Refreshed token is not usable: it cannot be sent as an HTTP header value");
    EXPECT_EQ(client->current_token(), kToken);
  }
  EXPECT_TRUE(capture.messages(log::Level::Info).empty());
  // The old token must still work for real requests, not merely be reported by current_token().
  ASSERT_TRUE(run_on_loop(client->create_event({"t"})));
  EXPECT_EQ(server.requests().back().authorization, "Bearer token-1");

  // A space and a tab are fine inside a token; only at its ends are they refused.
  server.script("POST", "/api/v1/auth/refresh",
                {{200, R"({"token": "Qt a\tb~!", "expires_at": "soon"})"}});
  ASSERT_TRUE(run_on_loop(client->refresh_token()));
  EXPECT_EQ(client->current_token(), "Qt a\tb~!");
}

// Many requests from several threads while the token is replaced in the middle: each request
// carries one whole token, and every request that starts after the refresh carries the new one.
TEST_F(ApiClientTest, ConcurrentRequestsSeeTheTokenSwapAtomically) {
  // One reply is enough for all the requests, since the last scripted one repeats.
  server.script("POST", "/api/v1/events", {{201, R"({"data": {"id": 1}})"}});
  server.script("POST", "/api/v1/auth/refresh",
                {{200, R"({"token": "token-2", "expires_at": "later"})"}});
  constexpr int kBefore = 100;
  constexpr int kAfter = 20;
  asio::thread_pool pool(4);
  std::vector<std::future<Result<std::int64_t>>> created;
  std::future<Result<void>> refresh;
  for (int i = 0; i < kBefore; ++i) {
    // The refresh starts after 50 of the 100 requests, so those around it race with the swap and
    // may carry either token.
    if (i == kBefore / 2) {
      refresh = asio::co_spawn(pool, client->refresh_token(), asio::use_future);
    }
    created.push_back(asio::co_spawn(pool, client->create_event({"t"}), asio::use_future));
  }
  // Waiting here draws the line the test relies on: requests started from now on must carry the
  // new token.
  const Result<void> refreshed = refresh.get();
  ASSERT_TRUE(refreshed) << refreshed.error().report();
  for (int i = 0; i < kAfter; ++i) {
    created.push_back(asio::co_spawn(pool, client->create_event({"t"}), asio::use_future));
  }
  for (auto& id : created) {
    const Result<std::int64_t> result = id.get();
    EXPECT_TRUE(result) << result.error().report();
  }
  pool.join();
  int old_token = 0;
  int new_token = 0;
  for (const Recorded& request : server.requests()) {
    if (request.target == "/api/v1/events") {
      // Each comparison adds 0 or 1. A header mixing parts of both tokens would match neither,
      // leaving the sum below 120.
      old_token += request.authorization == "Bearer token-1";
      new_token += request.authorization == "Bearer token-2";
    }
  }
  EXPECT_EQ(old_token + new_token, kBefore + kAfter);
  // A lower bound, not an equality: the 20 late requests are certain to use the new token, and
  // some of the first 100 may have picked it up too.
  EXPECT_GE(new_token, kAfter);
}

}  // namespace
}  // namespace ondrel
