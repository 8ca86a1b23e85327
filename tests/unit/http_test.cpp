#include "platform/http_engine.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "http_test_servers.hpp"
#include "platform/http_proxy.hpp"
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
  server.server().Get("/health", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("OK", "text/plain");
  });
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
  server.server().Get("/health", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("OK", "text/plain");
  });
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

// A cancelled request ends at once, not at its time-out, and the engine goes on serving.
TEST(HttpEngine, CancelledRequestEndsAndTheEngineGoesOn) {
  using namespace asio::experimental::awaitable_operators;
  RawServer silent("", /*hold_open=*/true);
  HttpServer server;
  server.server().Get("/health", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("OK", "text/plain");
  });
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

// stop() ends the requests in flight at once and refuses later ones. Each caller holds the engine,
// as the API client does; once they have their outcomes and the last reference is dropped, the
// engine is gone.
TEST(HttpEngine, StopEndsEveryRequestAndTheEngineIsThenFreed) {
  RawServer silent("", /*hold_open=*/true);
  auto engine = make_engine({.handles = 2});
  const std::weak_ptr<Engine> watched = engine;
  constexpr int REQUESTS = 5;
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
  await_accepted(silent, REQUESTS);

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

}  // namespace
}  // namespace ondrel::http
