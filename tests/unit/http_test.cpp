#include "platform/http/engine.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "http_test_servers.hpp"
#include "platform/http/proxy.hpp"
#include "run_on_loop.hpp"

namespace ondrel::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::ProxyEnvironment;
using testing::RawServer;
using testing::run_on_loop;

// Requests inside coroutines are named locals: g++ 12 miscompiles a braced temporary holding
// strings when it is built inside a co_await expression (it copies the strings bitwise).

// An engine built with no proxy variables set, whatever the machine's environment holds.
std::shared_ptr<Engine> make_engine(Options options = {},
                                    const std::map<std::string, std::string>& environment = {}) {
  ProxyEnvironment scope(environment);
  auto engine = Engine::create(std::move(options));
  if (!engine) {
    ADD_FAILURE() << engine.error().message();
    return nullptr;
  }
  return *engine;
}

// GET /health answers 200 "OK".
void answer_health(HttpServer& server) {
  server.server().Get("/health", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("OK", "text/plain");
  });
}

Result<Response> get(Engine& engine, std::string url) {
  return run_on_loop(
      engine.send({.method = "GET", .url = std::move(url), .headers = {}, .body = {}}));
}

std::string header(const testing::Seen& seen, const std::string& name) {
  auto found = seen.headers.find(name);
  return found == seen.headers.end() ? "<absent>" : found->second;
}

// A server whose /redirect/N answers with a redirect to /redirect/N-1, and /redirect/0 with
// "arrived", each hop after `delay`.
void add_redirect_chain(HttpServer& server, std::chrono::milliseconds delay = 0ms) {
  server.server().Get(R"(/redirect/(\d+))",
                      [delay](const httplib::Request& request, httplib::Response& response) {
                        std::this_thread::sleep_for(delay);
                        const int left = std::stoi(request.matches[1]);
                        if (left == 0) {
                          response.set_content("arrived", "text/plain");
                        } else {
                          response.set_redirect("/redirect/" + std::to_string(left - 1));
                        }
                      });
}

TEST(HttpEngine, PostSendsHeadersAndBodyAndReturnsTheAnswer) {
  HttpServer server;
  server.server().Post("/api/v1/events", [](const httplib::Request&, httplib::Response& response) {
    response.status = 201;
    response.set_content(R"({"data":{"id":7}})", "application/json");
  });
  server.start();
  auto engine = make_engine();

  auto response = run_on_loop(engine->send(
      {.method = "POST",
       .url = server.url("/api/v1/events"),
       .headers = {{"Authorization", "Bearer abc"}, {"Content-Type", "application/json"}},
       .body = R"({"trigger_ref":"core.intervaltimer"})"}));

  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 201);
  ASSERT_TRUE(response->body);
  EXPECT_EQ(*response->body, R"({"data":{"id":7}})");
  const auto seen = server.seen(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"trigger_ref":"core.intervaltimer"})");
  EXPECT_EQ(header(seen[0], "Content-Type"), "application/json");
  EXPECT_EQ(header(seen[0], "Authorization"), "Bearer abc");
  EXPECT_EQ(header(seen[0], "Accept"), "*/*");
  EXPECT_EQ(header(seen[0], "User-Agent"), "<absent>");
}

// Easy handles are reused with the header list of their last request; a changed header (a
// refreshed token) must still go out as given, also after a request that was refused.
TEST(HttpEngine, EachRequestSendsItsOwnHeaders) {
  HttpServer server;
  server.server().Get("/", [](const httplib::Request&, httplib::Response&) {});
  server.start();
  auto engine = make_engine({.handles = 1});
  auto with_token = [&](const std::string& token) {
    return run_on_loop(
        engine->send({"GET", server.url("/"), {{"Authorization", "Bearer " + token}}, ""}));
  };

  ASSERT_TRUE(with_token("one"));
  ASSERT_TRUE(with_token("two"));
  ASSERT_FALSE(with_token("bad\nvalue"));
  ASSERT_TRUE(with_token("one"));

  std::vector<std::string> sent;
  for (const auto& seen : server.seen(3)) {
    sent.push_back(header(seen, "Authorization"));
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"Bearer one", "Bearer two", "Bearer one"}));
}

// A status outside 2xx is an answer like any other, with its body.
TEST(HttpEngine, GetReturnsAnyStatusWithItsBody) {
  HttpServer server;
  server.server().Get("/missing", [](const httplib::Request&, httplib::Response& response) {
    response.status = 404;
    response.set_content("no such thing", "text/plain");
  });
  server.start();
  auto engine = make_engine();

  auto response = get(*engine, server.url("/missing"));

  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body.value_or("<error>"), "no such thing");
  const auto seen = server.seen(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(header(seen[0], "Accept"), "*/*");
  EXPECT_EQ(header(seen[0], "User-Agent"), "<absent>");
}

TEST(HttpEngine, FollowsUpToTenRedirectsAndFailsBeyond) {
  HttpServer server;
  add_redirect_chain(server);
  server.start();
  auto engine = make_engine();

  auto ten = get(*engine, server.url("/redirect/10"));
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body.value_or("<error>"), "arrived");

  auto eleven = get(*engine, server.url("/redirect/11"));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().message(), "Maximum (10) redirects followed");
}

TEST(HttpEngine, RefusedConnectionIsTheSendError) {
  auto engine = make_engine();
  const int port = testing::closed_port();

  auto response = get(*engine, "http://127.0.0.1:" + std::to_string(port) + "/health");

  ASSERT_FALSE(response);
  EXPECT_NE(response.error().message().find("Failed to connect to 127.0.0.1 port"),
            std::string::npos)
      << response.error().message();
}

TEST(HttpEngine, RequestsThatCannotBeSentAsGivenFailBeforeSending) {
  HttpServer server;
  server.server().Get("/", [](const httplib::Request&, httplib::Response&) {});
  server.start();
  auto engine = make_engine();
  struct Case {
    Request request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"GET", server.url("/"), {{"X-Token", "secret\r\nX-Injected: 1"}}, ""},
       "Invalid value of HTTP header X-Token"},
      {{"GET", server.url("/"), {{"Bad Name", "v"}}, ""}, "Invalid HTTP header name"},
      {{"GE T", server.url("/"), {}, ""}, "Invalid HTTP method"},
      {{"GET", "http://127.0.0.1:99999/", {}, ""}, "URL using bad/illegal format or missing URL"},
      {{"GET", "file:///etc/passwd", {}, ""},
       "Protocol \"file\" not supported or disabled in libcurl"},
  };
  for (const Case& c : cases) {
    auto response = run_on_loop(engine->send(c.request));
    ASSERT_FALSE(response) << c.request.url;
    EXPECT_EQ(response.error().message(), c.error);
  }
  EXPECT_TRUE(server.seen().empty());
}

TEST(HttpEngine, SilentServerEndsInTheSendErrorAtTheTimeOut) {
  RawServer silent("", /*hold_open=*/true);
  auto engine = make_engine({.request_timeout = 300ms});

  auto response = get(*engine, silent.url("/health"));

  ASSERT_FALSE(response);
  EXPECT_NE(response.error().message().find("timed out"), std::string::npos)
      << response.error().message();
}

// libcurl restarts its own time-out at each hop; the request's time-out covers them all.
TEST(HttpEngine, TimeOutCoversTheWholeRedirectChain) {
  HttpServer server;
  add_redirect_chain(server, 150ms);
  server.start();
  auto engine = make_engine({.request_timeout = 400ms});

  auto response = get(*engine, server.url("/redirect/5"));

  ASSERT_FALSE(response);
  EXPECT_NE(response.error().message().find("timed out"), std::string::npos)
      << response.error().message();
}

// Once the head has arrived the status stands; what went wrong afterwards is the body's.
TEST(HttpEngine, FailureAfterTheHeadIsTheBodyError) {
  const std::string head = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\nabc";
  struct Case {
    const char* name;
    bool hold_open;
    const char* error;
  };
  for (const Case c : {Case{"dropped", false, "transfer closed with 97 bytes remaining to read"},
                       Case{"stalled", true, "timed out"}}) {
    SCOPED_TRACE(c.name);
    RawServer server(head, c.hold_open);
    auto engine = make_engine({.request_timeout = 500ms});

    auto response = get(*engine, server.url("/"));

    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 503);
    ASSERT_FALSE(response->body);
    EXPECT_NE(response->body.error().message().find(c.error), std::string::npos)
        << response->body.error().message();
  }
}

TEST(HttpEngine, OverlongBodyIsTheBodyError) {
  HttpServer server;
  server.server().Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(1000, 'x'), "text/plain");
  });
  server.start();
  auto engine = make_engine({.max_body_bytes = 999});

  auto response = get(*engine, server.url("/"));

  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
  ASSERT_FALSE(response->body);
  EXPECT_EQ(response->body.error().message(), "Response body larger than 999 bytes");
}

// A request's own bound holds for it alone, both where the length is announced (refused at
// the head) and where it is not (refused as the body arrives).
TEST(HttpEngine, ARequestsOwnBodyLimitOverridesTheEnginesForItAlone) {
  HttpServer server;
  const std::string body(1000, 'x');
  server.server().Get("/announced", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(body, "text/plain");
  });
  server.server().Get("/chunked", [&](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
      sink.write(body.data(), body.size());
      sink.done();
      return true;
    });
  });
  server.start();
  auto engine = make_engine({.max_body_bytes = 999});
  struct Case {
    std::optional<std::size_t> limit;
    std::string error;  // empty: the whole body arrives
  };
  const Case cases[] = {
      {std::nullopt, "Response body larger than 999 bytes"},
      {1000, ""},
      {std::size_t(1) << 30, ""},
      {500, "Response body larger than 500 bytes"},
  };
  for (const std::string path : {"/announced", "/chunked"}) {
    for (const Case& c : cases) {
      Request request{.method = "GET", .url = server.url(path), .headers = {}, .body = {}};
      request.max_body_bytes = c.limit;
      auto response = run_on_loop(engine->send(std::move(request)));
      ASSERT_TRUE(response) << response.error().message();
      EXPECT_EQ(response->status, 200);
      const std::string seen = response->body ? std::string() : response->body.error().message();
      EXPECT_EQ(seen, c.error) << path << " " << c.limit.value_or(0);
      if (response->body) {
        EXPECT_EQ(*response->body, body) << path;
      }
    }
  }
}

// A key and a self-signed certificate for 127.0.0.1, made for the test run.
class SelfSigned : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/http_test_tls_XXXXXX";
    directory_ = ::mkdtemp(pattern);
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        key() + " -out " + certificate() + " 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(directory_); }
  static std::string key() { return directory_ + "/key.pem"; }
  static std::string certificate() { return directory_ + "/cert.pem"; }

  static inline std::string directory_;
};

TEST_F(SelfSigned, HttpsPeerIsCheckedAgainstTheTrustStore) {
  HttpServer server(std::make_unique<httplib::SSLServer>(certificate().c_str(), key().c_str()));
  answer_health(server);
  server.start();
  const std::string url = server.url("/health", "https");

  auto refused = get(*make_engine(), url);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("SSL certificate problem"), std::string::npos)
      << refused.error().message();

  auto accepted = get(*make_engine({.ca_file = certificate()}), url);
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(accepted->body.value_or("<error>"), "OK");
}

TEST(HttpEngine, ProxyVariablesOfEitherCaseAreHonouredAndNoProxyBypasses) {
  HttpServer origin;
  origin.server().Get("/where", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("direct", "text/plain");
  });
  origin.start();
  HttpServer proxy;
  proxy.server().set_pre_routing_handler([](const httplib::Request&, httplib::Response& response) {
    response.set_content("proxied", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  proxy.start();
  const std::string via = proxy.url("");
  struct Case {
    std::map<std::string, std::string> environment;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {{{"HTTP_PROXY", via}}, "proxied"},
      {{{"http_proxy", via}}, "proxied"},
      {{{"ALL_PROXY", via}}, "proxied"},
      {{{"HTTP_PROXY", via}, {"NO_PROXY", "127.0.0.1"}}, "direct"},
      {{{"http_proxy", via}, {"no_proxy", "127.0.0.1"}}, "direct"},
      {{{"HTTPS_PROXY", via}}, "direct"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment.begin()->first + " " + std::to_string(c.environment.size()));
    auto engine = make_engine({}, c.environment);
    const std::size_t proxied_before = proxy.seen().size();

    auto response = get(*engine, origin.url("/where"));

    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->body.value_or("<error>"), c.expected);
    if (std::string(c.expected) == "proxied") {
      const auto proxied = proxy.seen(proxied_before + 1);
      ASSERT_EQ(proxied.size(), proxied_before + 1);
      EXPECT_EQ(proxied.back().target, origin.url("/where"));
    }
  }
}

TEST(ProxySettings, LowerCaseWinsAndEachSchemeHasItsOwn) {
  const std::map<std::string, std::string> environment = {{"http_proxy", "http://lower:1"},
                                                          {"HTTP_PROXY", "http://upper:1"},
                                                          {"HTTPS_PROXY", "http://secure:1"},
                                                          {"ALL_PROXY", "http://all:1"},
                                                          {"NO_PROXY", "example.com"}};
  auto settings = read_proxy_settings([&](const char* name) -> const char* {
    auto found = environment.find(name);
    return found == environment.end() ? nullptr : found->second.c_str();
  });
  EXPECT_EQ(settings.proxy_for("http://127.0.0.1/"), "http://lower:1");
  EXPECT_EQ(settings.proxy_for("HTTPS://127.0.0.1/"), "http://secure:1");
  EXPECT_EQ(settings.no_proxy, "example.com");
}

TEST(HttpEngine, SequentialRequestsReuseOneConnection) {
  HttpServer server;
  answer_health(server);
  server.start();
  auto engine = make_engine({.handles = 1});

  for (int i = 0; i < 50; ++i) {
    auto response = get(*engine, server.url("/health"));
    ASSERT_TRUE(response) << response.error().message();
  }

  std::set<int> ports;
  for (const auto& seen : server.seen(50)) {
    ports.insert(seen.remote_port);
  }
  EXPECT_EQ(ports.size(), 1u);
}

// Each of several threads runs its own io_context with many requests at once; every answer
// must match its request and resume on the thread that awaits it.
TEST(HttpEngine, ManyRequestsFromSeveralThreadsAllComplete) {
  HttpServer server;
  server.server().Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(request.body, "text/plain");
  });
  // A server thread stays with its keep-alive connection; with hundreds opened at once the
  // others would queue behind idle ones. Closing after each answer keeps the threads turning.
  server.server().set_keep_alive_max_count(1);
  server.start();
  auto engine = make_engine({.handles = 3});
  constexpr int THREADS = 4;
  constexpr int REQUESTS = 200;
  std::atomic<int> right = 0;
  std::atomic<int> wrong = 0;

  auto requests_of = [&](int thread) {
    asio::io_context io;
    for (int i = 0; i < REQUESTS; ++i) {
      const std::string body = std::to_string(thread) + "-" + std::to_string(i);
      asio::co_spawn(
          io,
          [&, body]() -> asio::awaitable<void> {
            const auto caller = std::this_thread::get_id();
            Request request{
                .method = "POST", .url = server.url("/echo"), .headers = {}, .body = body};
            auto response = co_await engine->send(std::move(request));
            const bool ok = response && response->status == 200 && response->body &&
                            *response->body == body && std::this_thread::get_id() == caller;
            ++(ok ? right : wrong);
          },
          asio::detached);
    }
    io.run();
  };
  std::vector<std::thread> threads;
  for (int thread = 0; thread < THREADS; ++thread) {
    threads.emplace_back(requests_of, thread);
  }
  for (auto& thread : threads) {
    thread.join();
  }

  EXPECT_EQ(right, THREADS * REQUESTS);
  EXPECT_EQ(wrong, 0);
}

// Work on a lane sends on that lane's handle and is resumed on its thread, requests that
// fail before they are sent included, and the requests it sends from there again.
TEST(HttpEngine, WorkOnALaneSendsThereAndIsResumedThere) {
  HttpServer server;
  answer_health(server);
  // As above: a server thread stays with its keep-alive connection, and a hundred of them would
  // queue behind idle ones.
  server.server().set_keep_alive_max_count(1);
  server.start();
  auto engine = make_engine({.handles = 3});
  constexpr int PER_LANE = 50;
  std::atomic<int> right = 0;
  std::atomic<int> wrong = 0;
  std::atomic<int> refused = 0;
  for (unsigned lane = 0; lane < engine->handles(); ++lane) {
    for (int i = 0; i < PER_LANE; ++i) {
      asio::co_spawn(
          engine->lane(lane),
          [&, lane, i]() -> asio::awaitable<void> {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            const bool on_lane = name == "http-" + std::to_string(lane);
            const auto caller = std::this_thread::get_id();
            // One in ten cannot be sent as given: its failure comes back on the lane too.
            Request request{.method = i % 10 == 0 ? "GE T" : "GET",
                            .url = server.url("/health"),
                            .headers = {},
                            .body = {}};
            auto response = co_await engine->send(std::move(request));
            const bool resumed_here = std::this_thread::get_id() == caller;
            if (i % 10 == 0) {
              ++(!response && on_lane && resumed_here ? refused : wrong);
              co_return;
            }
            auto again = co_await engine->send(
                Request{.method = "GET", .url = server.url("/health"), .headers = {}, .body = {}});
            const bool ok = response && response->status == 200 && again && again->status == 200 &&
                            on_lane && resumed_here && std::this_thread::get_id() == caller;
            ++(ok ? right : wrong);
          },
          asio::detached);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  const int total = static_cast<int>(engine->handles()) * PER_LANE;
  while (right + wrong + refused < total && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }

  EXPECT_EQ(right, total * 9 / 10);
  EXPECT_EQ(refused, total / 10);
  EXPECT_EQ(wrong, 0);
  engine->stop();
}

// Work on a lane may hold the last reference to the engine (a firing the last to keep the API
// client): dropping it there stops the engine without waiting for that lane's own thread.
TEST(HttpEngine, TheLastReferenceDroppedOnALaneStopsTheEngine) {
  HttpServer server;
  answer_health(server);
  server.start();
  auto engine = make_engine({.handles = 2});
  const std::weak_ptr<Engine> watched = engine;
  std::promise<bool> answered;
  std::future<bool> outcome = answered.get_future();
  const asio::any_io_executor lane = engine->lane(1);
  asio::co_spawn(
      lane,
      [engine = std::move(engine), &answered,
       url = server.url("/health")]() mutable -> asio::awaitable<void> {
        Request request{.method = "GET", .url = url, .headers = {}, .body = {}};
        auto response = co_await engine->send(std::move(request));
        engine.reset();
        answered.set_value(response && response->status == 200);
      },
      asio::detached);

  EXPECT_TRUE(outcome.get());
  EXPECT_TRUE(watched.expired());
}

// A cancelled request ends at once, not at its time-out, and the engine goes on serving.
TEST(HttpEngine, CancelledRequestEndsAndTheEngineGoesOn) {
  using namespace asio::experimental::awaitable_operators;
  RawServer silent("", /*hold_open=*/true);
  HttpServer server;
  answer_health(server);
  server.start();
  auto engine = make_engine({.handles = 1});

  asio::io_context io;
  auto raced = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::size_t> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
        Request request{"GET", silent.url("/"), {}, ""};
        auto winner =
            co_await (engine->send(std::move(request)) || timer.async_wait(asio::use_awaitable));
        co_return winner.index();
      },
      asio::use_future);
  std::thread runner([&] { io.run(); });
  const bool finished = raced.wait_for(10s) == std::future_status::ready;
  if (!finished) {
    io.stop();
  }
  runner.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(raced.get(), 1u);

  auto after = get(*engine, server.url("/health"));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->body.value_or("<error>"), "OK");
}

// Whether each caller got a response, or else its error.
std::string outcome_text(const Result<Response>& response) {
  return response ? "<answered>" : response.error().message();
}

// Waits (briefly) until a test server has accepted `count` connections.
void await_accepted(const RawServer& server, int count) {
  for (int waited = 0; server.accepted() < count && waited < 5000; ++waited) {
    std::this_thread::sleep_for(1ms);
  }
}

// stop() ends the requests in flight and those waiting their turn at once, and refuses later
// ones. Each caller holds the engine, as the API client does; once they have their outcomes
// and the last reference is dropped, the engine is gone.
TEST(HttpEngine, StopEndsEveryRequestAndTheEngineIsThenFreed) {
  RawServer silent("", /*hold_open=*/true);
  auto engine = make_engine({.handles = 2, .max_concurrent_requests = 2});
  const std::weak_ptr<Engine> watched = engine;
  constexpr int REQUESTS = 5;  // two in flight, three waiting
  asio::io_context io;
  std::vector<std::string> outcomes;
  auto send_holding = [&](std::shared_ptr<Engine> held) -> asio::awaitable<void> {
    Request request{"GET", silent.url("/"), {}, ""};
    auto response = co_await held->send(std::move(request));
    outcomes.push_back(outcome_text(response));
  };
  for (int i = 0; i < REQUESTS; ++i) {
    asio::co_spawn(io, send_holding(engine), asio::detached);
  }
  std::thread runner([&] { io.run(); });
  await_accepted(silent, 2);

  engine->stop();
  runner.join();  // every coroutine has finished: nothing keeps the loop running any longer
  outcomes.push_back(outcome_text(get(*engine, silent.url("/"))));
  engine->stop();
  engine.reset();

  EXPECT_EQ(outcomes, std::vector<std::string>(REQUESTS + 1, "HTTP engine stopped"));
  EXPECT_TRUE(watched.expired());
}

// The service's shutdown order: the engine stops, then the worker pool ends at once, perhaps
// before its threads have run the outcomes handed to them. Nothing of the engine may touch the
// pool afterwards; under AddressSanitizer a late outcome is a use after free.
TEST(HttpEngine, WorkerPoolMayEndRightAfterStop) {
  RawServer silent("", /*hold_open=*/true);
  constexpr auto TIMEOUT = 200ms;
  auto engine = make_engine({.request_timeout = TIMEOUT, .handles = 2});
  const std::weak_ptr<Engine> watched = engine;
  constexpr int REQUESTS = 4;
  auto pool = std::make_unique<asio::io_context>();
  auto keep_running = asio::make_work_guard(*pool);
  for (int i = 0; i < REQUESTS; ++i) {
    asio::co_spawn(
        *pool,
        [held = engine, url = silent.url("/")]() -> asio::awaitable<void> {
          Request request{"GET", url, {}, ""};
          co_await held->send(std::move(request));
        },
        asio::detached);
  }
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) {
    workers.emplace_back([&] { pool->run(); });
  }
  await_accepted(silent, REQUESTS);

  engine->stop();
  keep_running.reset();
  pool->stop();
  for (auto& worker : workers) {
    worker.join();
  }
  pool.reset();
  // Past the requests' time-out, when an engine still running would hand them over.
  std::this_thread::sleep_for(TIMEOUT + 100ms);
  engine.reset();

  EXPECT_TRUE(watched.expired());
}

// Lowers the soft limit of open descriptors to those open now plus `headroom`, for the scope.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t headroom) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = open_descriptors() + headroom;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  static rlim_t open_descriptors() {
    const auto entries = std::filesystem::directory_iterator("/proc/self/fd");
    return static_cast<rlim_t>(std::distance(begin(entries), end(entries)));
  }

  rlimit saved_{};
};

// Thousands of requests sent at once, where descriptors are scarce: the server never sees
// more of them at a time than the engine's bound, and every one is answered, once.
TEST(HttpEngine, BurstRunsNoMoreThanTheBoundAtOnce) {
  HttpServer server;
  std::atomic<int> active = 0;
  std::atomic<int> most_active = 0;
  server.server().Post("/echo", [&](const httplib::Request& request, httplib::Response& response) {
    const int now = ++active;
    for (int most = most_active; now > most && !most_active.compare_exchange_weak(most, now);) {
    }
    std::this_thread::sleep_for(1ms);  // long enough for the requests to overlap
    --active;
    response.set_content(request.body, "text/plain");
  });
  server.start();
  constexpr int BOUND = 16;
  constexpr int REQUESTS = 3000;
  auto engine = make_engine({.handles = 2, .max_concurrent_requests = BOUND});
  asio::io_context io;
  std::vector<int> answers(REQUESTS, 0);
  std::vector<std::string> failures;
  for (int i = 0; i < REQUESTS; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          Request request{"POST", server.url("/echo"), {}, std::to_string(i)};
          auto response = co_await engine->send(std::move(request));
          if (response && response->status == 200 && response->body) {
            ++answers.at(std::stoul(*response->body));
          } else {
            failures.push_back(response ? "status " + std::to_string(response->status)
                                        : response.error().message());
          }
        },
        asio::detached);
  }
  // Room for the bound's connections at both ends and a little more, far fewer than the
  // burst would open unbounded.
  DescriptorLimit limit(4 * BOUND);
  io.run();

  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(std::count(answers.begin(), answers.end(), 1), REQUESTS);
  EXPECT_LE(most_active, BOUND);
  EXPECT_GT(most_active, 1);
}

// A request's time-out runs from when it is sent, not while it waits its turn: the last one
// here waits longer than its time-out and still gets its answer.
TEST(HttpEngine, WaitingForATurnDoesNotCountAgainstTheTimeOut) {
  HttpServer server;
  constexpr auto TIMEOUT = 1500ms;
  constexpr auto ANSWER_AFTER = 800ms;  // each answer well within the time-out, two beyond it
  server.server().Get("/slow", [&](const httplib::Request&, httplib::Response& response) {
    std::this_thread::sleep_for(ANSWER_AFTER);
    response.set_content("OK", "text/plain");
  });
  server.start();
  auto engine =
      make_engine({.request_timeout = TIMEOUT, .handles = 1, .max_concurrent_requests = 1});
  constexpr int REQUESTS = 3;
  asio::io_context io;
  std::vector<std::string> outcomes;
  std::chrono::steady_clock::duration last_took{};
  const auto sent = std::chrono::steady_clock::now();
  for (int i = 0; i < REQUESTS; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          Request request{"GET", server.url("/slow"), {}, ""};
          auto response = co_await engine->send(std::move(request));
          outcomes.push_back(outcome_text(response));
          last_took = std::chrono::steady_clock::now() - sent;
        },
        asio::detached);
  }
  io.run();

  EXPECT_EQ(outcomes, std::vector<std::string>(REQUESTS, "<answered>"));
  EXPECT_GT(last_took, TIMEOUT);
}

// A request cancelled while it waits its turn ends at once, without waiting for the one ahead
// of it, and never reaches the server; those after it go on.
TEST(HttpEngine, CancelledWaitingRequestLeavesTheQueue) {
  HttpServer server;
  testing::Gate gate;
  server.server().Get("/held", [&](const httplib::Request&, httplib::Response&) { gate.pass(); });
  server.server().Get("/quick", [](const httplib::Request&, httplib::Response&) {});
  server.start();
  auto engine = make_engine({.handles = 1, .max_concurrent_requests = 1});
  asio::io_context io;
  auto keep_running = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  asio::cancellation_signal cancel;

  Request held{"GET", server.url("/held"), {}, ""};
  auto ahead = asio::co_spawn(io, engine->send(std::move(held)), asio::use_future);
  ASSERT_TRUE(gate.holds(1));
  Request waiting{"GET", server.url("/quick"), {}, ""};
  auto cancelled = asio::co_spawn(io, engine->send(std::move(waiting)),
                                  asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // Time for the engine to put it in its queue; cancelled sooner, it would end the same way.
  std::this_thread::sleep_for(50ms);
  asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  const bool ended = cancelled.wait_for(10s) == std::future_status::ready;
  gate.open();
  const bool answered = ahead.wait_for(10s) == std::future_status::ready;
  keep_running.reset();
  runner.join();

  ASSERT_TRUE(ended);
  EXPECT_EQ(outcome_text(cancelled.get()), "Request cancelled");
  ASSERT_TRUE(answered);
  EXPECT_EQ(outcome_text(ahead.get()), "<answered>");
  EXPECT_EQ(outcome_text(get(*engine, server.url("/quick"))), "<answered>");
  std::vector<std::string> targets;
  for (const auto& seen : server.seen(2)) {
    targets.push_back(seen.target);
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"/held", "/quick"}));
}

// An engine that runs one request at a time and a server that holds /held until the test lets
// it go, so that whatever the test sends after hold_one() waits its turn behind it.
class QueuedBehindOne : public ::testing::Test {
 protected:
  static constexpr auto TIMEOUT = 600ms;

  void SetUp() override {
    server.server().Get("/held", [&](const httplib::Request&, httplib::Response&) { gate.pass(); });
    server.server().Get("/quick", [](const httplib::Request&, httplib::Response&) {});
    server.start();
    runner = std::thread([&] { io.run(); });
  }

  void hold_one() {
    ahead = send("/held", held_ticket);
    ASSERT_TRUE(gate.holds(1));
  }

  void TearDown() override {
    gate.open();
    keep_running.reset();
    runner.join();
  }

  std::future<Result<Response>> send(const std::string& path, std::shared_ptr<Ticket> ticket) {
    Request request{"GET", server.url(path), {}, ""};
    return asio::co_spawn(io, engine->send(std::move(request), std::move(ticket)),
                          asio::use_future);
  }

  // How many requests for `path` are on record, once there are at least `expected` (or after a
  // few seconds).
  long recorded(const std::string& path, long expected) const {
    long count = 0;
    for (int i = 0; i < 5000; ++i) {
      const auto seen = server.seen();
      count = std::count_if(seen.begin(), seen.end(),
                            [&](const testing::Seen& one) { return one.target == path; });
      if (count >= expected) {
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    return count;
  }

  // What the server has seen, once `count` requests are on record.
  std::vector<std::string> targets(std::size_t count) const {
    std::vector<std::string> out;
    for (const auto& seen : server.seen(count)) {
      out.push_back(seen.target);
    }
    return out;
  }

  HttpServer server;
  testing::Gate gate;
  std::shared_ptr<Engine> engine =
      make_engine({.request_timeout = TIMEOUT, .handles = 1, .max_concurrent_requests = 1});
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running =
      asio::make_work_guard(io);
  std::thread runner;
  std::shared_ptr<Ticket> held_ticket = std::make_shared<Ticket>();
  std::future<Result<Response>> ahead;
};

bool ends_within(std::future<Result<Response>>& outcome, std::chrono::seconds limit = 10s) {
  return outcome.wait_for(limit) == std::future_status::ready;
}

// A request on a ticket must end by the ticket's deadline, its wait for a turn included: held
// in the queue past it, it ends there and never reaches the server, while a plain request
// behind it keeps waiting and is answered. The ticket's first request, answered at once,
// fixes its deadline before the held one starts, so that deadline comes first.
TEST_F(QueuedBehindOne, ATicketsTimeOutCountsTheWaitForATurn) {
  auto ticket = std::make_shared<Ticket>();
  auto first = send("/quick", ticket);
  ASSERT_TRUE(ends_within(first));
  EXPECT_EQ(outcome_text(first.get()), "<answered>");
  hold_one();
  auto on_ticket = send("/quick", ticket);
  auto plain = send("/quick", nullptr);
  ASSERT_TRUE(ends_within(on_ticket));
  const std::string message = outcome_text(on_ticket.get());
  EXPECT_TRUE(message.starts_with("Operation timed out after ")) << message;
  EXPECT_TRUE(message.ends_with(" milliseconds waiting for its turn")) << message;
  EXPECT_EQ(ticket->time_left(), std::chrono::steady_clock::duration::zero());

  gate.open();
  ASSERT_TRUE(ends_within(plain));
  EXPECT_EQ(outcome_text(plain.get()), "<answered>");
  // The held request may have timed out meanwhile; what matters is the quick ones on record.
  EXPECT_EQ(recorded("/quick", 2), 2);
}

// Once it goes on the wire, a request on a ticket still ends by the ticket's deadline, not a
// whole time-out after its launch.
TEST_F(QueuedBehindOne, OnTheWireARequestOnATicketEndsByItsDeadline) {
  hold_one();
  RawServer silent("", /*hold_open=*/true);
  auto ticket = std::make_shared<Ticket>();
  Request request{"GET", silent.url("/"), {}, ""};
  auto behind = asio::co_spawn(io, engine->send(std::move(request), ticket), asio::use_future);
  std::this_thread::sleep_for(TIMEOUT / 3);
  gate.open();
  ASSERT_TRUE(ends_within(ahead));
  ASSERT_TRUE(ends_within(behind));
  const std::string message = outcome_text(behind.get());
  // "Operation timed out after E milliseconds with 0 bytes received, having waited W ..."
  long elapsed = 0;
  long waited = 0;
  ASSERT_EQ(std::sscanf(message.c_str(),
                        "Operation timed out after %ld milliseconds with 0 bytes received, "
                        "having waited %ld milliseconds for its turn",
                        &elapsed, &waited),
            2)
      << message;
  EXPECT_LT(elapsed, TIMEOUT.count());
  EXPECT_GE(elapsed + waited, TIMEOUT.count() - 1);
}

// Withdrawing a ticket ends its waiting request at once, unsent, and refuses later requests on
// it; a request already on the wire goes on to its answer.
TEST_F(QueuedBehindOne, AWithdrawnTicketCallsOffWhatWaitsAndNothingOnTheWire) {
  hold_one();
  auto ticket = std::make_shared<Ticket>();
  auto waiting = send("/quick", ticket);
  std::this_thread::sleep_for(50ms);  // into the queue; withdrawn sooner, it ends the same way
  ticket->withdraw();
  held_ticket->withdraw();
  ASSERT_TRUE(ends_within(waiting));
  EXPECT_EQ(outcome_text(waiting.get()), "Request withdrawn");
  auto later = send("/quick", ticket);
  ASSERT_TRUE(ends_within(later));
  EXPECT_EQ(outcome_text(later.get()), "Request withdrawn");
  EXPECT_EQ(ahead.wait_for(0s), std::future_status::timeout);

  gate.open();
  ASSERT_TRUE(ends_within(ahead));
  EXPECT_EQ(outcome_text(ahead.get()), "<answered>");
  auto after = send("/quick", nullptr);
  ASSERT_TRUE(ends_within(after));
  EXPECT_EQ(targets(2), (std::vector<std::string>{"/held", "/quick"}));
}

// The holder of a ticket hears each of its requests go on the wire, and not before; the
// engine's load tells what runs and what waits meanwhile.
TEST_F(QueuedBehindOne, ATicketHearsEachRequestGoOnTheWire) {
  hold_one();
  auto launched = std::make_shared<std::atomic<int>>(0);
  auto ticket = std::make_shared<Ticket>([launched] {
    ++*launched;
    return true;
  });
  auto first = send("/quick", ticket);
  for (int i = 0; i < 500 && engine->load().waiting == 0; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  const Load queued = engine->load();
  EXPECT_EQ(queued.in_flight, 1u);
  EXPECT_EQ(queued.waiting, 1u);
  EXPECT_EQ(*launched, 0);

  gate.open();
  ASSERT_TRUE(ends_within(first));
  EXPECT_EQ(outcome_text(first.get()), "<answered>");
  EXPECT_EQ(*launched, 1);
  auto second = send("/quick", ticket);
  ASSERT_TRUE(ends_within(second));
  EXPECT_EQ(*launched, 2);
  ASSERT_TRUE(ends_within(ahead));
  const Load idle = engine->load();
  EXPECT_EQ(idle.in_flight + idle.waiting, 0u);
}

// The sender is asked at the request's turn, not when it was sent: one that may no longer go
// when its turn comes ends unsent, as withdrawn, and so does every later request with the
// ticket, which the sender is not asked about again.
TEST_F(QueuedBehindOne, ATicketsSenderMayHoldARequestBackAtItsTurn) {
  hold_one();
  auto may_go = std::make_shared<std::atomic<bool>>(true);
  auto asked = std::make_shared<std::atomic<int>>(0);
  auto ticket = std::make_shared<Ticket>([may_go, asked] {
    ++*asked;
    return may_go->load();
  });
  auto waiting = send("/quick", ticket);
  for (int i = 0; i < 500 && engine->load().waiting == 0; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(*asked, 0);
  *may_go = false;

  gate.open();
  ASSERT_TRUE(ends_within(waiting));
  EXPECT_EQ(outcome_text(waiting.get()), "Request withdrawn");
  EXPECT_TRUE(ticket->withdrawn());
  auto later = send("/quick", ticket);
  ASSERT_TRUE(ends_within(later));
  EXPECT_EQ(outcome_text(later.get()), "Request withdrawn");
  EXPECT_EQ(*asked, 1);
  ASSERT_TRUE(ends_within(ahead));
  EXPECT_EQ(recorded("/quick", 0), 0);
}

// The requests of a ticket share one deadline, from the first one's send: past it, a later
// request on the ticket ends before it is sent.
TEST(HttpEngine, TheRequestsOfATicketShareOneDeadline) {
  HttpServer server;
  server.server().Get("/quick", [](const httplib::Request&, httplib::Response&) {});
  server.start();
  constexpr auto TIMEOUT = 300ms;
  auto engine = make_engine({.request_timeout = TIMEOUT, .handles = 1});
  auto ticket = std::make_shared<Ticket>();
  EXPECT_EQ(ticket->time_left(), std::nullopt);
  Request first{"GET", server.url("/quick"), {}, ""};
  EXPECT_EQ(outcome_text(run_on_loop(engine->send(std::move(first), ticket))), "<answered>");
  const auto left = ticket->time_left();
  ASSERT_TRUE(left);
  EXPECT_GT(*left, std::chrono::steady_clock::duration::zero());
  EXPECT_LE(*left, TIMEOUT);

  std::this_thread::sleep_for(TIMEOUT);
  Request second{"GET", server.url("/quick"), {}, ""};
  EXPECT_EQ(outcome_text(run_on_loop(engine->send(std::move(second), ticket))),
            "Operation timed out before it was sent");
  EXPECT_EQ(server.seen(1).size(), 1u);
}
}  // namespace
}  // namespace ondrel::http
