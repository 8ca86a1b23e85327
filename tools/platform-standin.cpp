// A local stand-in of the platform API for the demo, the end-to-end tests and the benchmarks.
//
//   GET  /health                          200 "OK"
//   GET  /api/v1/triggers/{ref}/rules     200 {"data": [...]} from --rules (default [])
//   POST /api/v1/events                   201 {"data":{"id":N}}, N counting up from 1
//   POST /api/v1/auth/refresh             200 {"token": a fresh JWT-shaped text, "expires_at"}
//
// --status-events 500,500,201 (and --status-health, --status-rules, --status-refresh) make a
// route answer the given statuses in turn, the last one repeating. Every request is recorded
// as one JSON line on standard output (or --record FILE), after a first line telling the port.
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Settings {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string port_file;
  std::string rules_file;
  std::string record_file;
  bool quiet = false;
  int threads = 1024;
  long token_lifetime = 3600;
  std::vector<int> health_statuses;
  std::vector<int> rules_statuses;
  std::vector<int> events_statuses;
  std::vector<int> refresh_statuses;
};

// The statuses a route answers with, in turn; the last one repeats for ever.
class StatusScript {
 public:
  StatusScript(std::vector<int> statuses, int usual)
      : statuses_(statuses.empty() ? std::vector<int>{usual} : std::move(statuses)) {}

  int next() {
    const std::size_t turn = turn_.fetch_add(1);
    return statuses_[std::min(turn, statuses_.size() - 1)];
  }

 private:
  std::vector<int> statuses_;
  std::atomic<std::size_t> turn_ = 0;
};

// One JSON line per request; lines from the server's threads never interleave.
class Recorder {
 public:
  explicit Recorder(std::ostream* out) : out_(out) {}

  void write(const nlohmann::json& line) {
    if (out_ == nullptr) {
      return;
    }
    std::lock_guard lock(mutex_);
    *out_ << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
  }

 private:
  std::ostream* out_;
  std::mutex mutex_;
};

nlohmann::json describe(const httplib::Request& request, const httplib::Response& response) {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : request.headers) {
    // httplib files the peer's addresses among the headers; they were not sent.
    if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
        name != "LOCAL_PORT") {
      headers[name] = value;
    }
  }
  return {{"event", "request"}, {"method", request.method}, {"target", request.target},
          {"headers", headers}, {"body", request.body},     {"status", response.status}};
}

std::string base64_url(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string text;
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char byte : bytes) {
    bits = (bits << 8) | byte;
    count += 8;
    while (count >= 6) {
      count -= 6;
      text += alphabet[(bits >> count) & 0x3f];
    }
  }
  if (count > 0) {
    text += alphabet[(bits << (6 - count)) & 0x3f];
  }
  return text;
}

std::string rfc3339(std::time_t seconds) {
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// A token shaped like a JWT, issued now; the stand-in checks no signature, and neither does
// the sensor.
nlohmann::json fresh_token(long lifetime) {
  const std::time_t now = std::time(nullptr);
  const nlohmann::json claims = {
      {"sub", "platform-standin"}, {"iat", now}, {"exp", now + lifetime}};
  const std::string token = base64_url(R"({"alg":"HS256","typ":"JWT"})") + "." +
                            base64_url(claims.dump()) + "." + base64_url("standin-signature");
  return {{"token", token}, {"expires_at", rfc3339(now + lifetime)}};
}

void answer(httplib::Response& response, int status, const std::string& body,
            const char* type = "application/json") {
  response.status = status;
  if (status >= 200 && status < 300) {
    response.set_content(body, type);
  } else {
    response.set_content(
        nlohmann::json{{"error", "stand-in answered " + std::to_string(status)}}.dump(),
        "application/json");
  }
}

struct Routes {
  StatusScript health;
  StatusScript rules;
  StatusScript events;
  StatusScript refresh;
  std::string rules_body;
  long token_lifetime;
  std::atomic<long long> next_event_id = 1;
};

void add_routes(httplib::Server& server, Routes& routes) {
  server.Get("/health", [&](const httplib::Request&, httplib::Response& response) {
    answer(response, routes.health.next(), "OK", "text/plain");
  });
  server.Get(R"(/api/v1/triggers/([^/]+)/rules)",
             [&](const httplib::Request&, httplib::Response& response) {
               answer(response, routes.rules.next(), routes.rules_body);
             });
  server.Post("/api/v1/events", [&](const httplib::Request&, httplib::Response& response) {
    const int status = routes.events.next();
    const long long id = status >= 200 && status < 300 ? routes.next_event_id++ : 0;
    answer(response, status, nlohmann::json{{"data", {{"id", id}}}}.dump());
  });
  server.Post("/api/v1/auth/refresh", [&](const httplib::Request&, httplib::Response& response) {
    answer(response, routes.refresh.next(), fresh_token(routes.token_lifetime).dump());
  });
}

// The rule list served for every trigger: the file's JSON array, or an empty one.
std::string load_rules(const std::string& path) {
  if (path.empty()) {
    return R"({"data":[]})";
  }
  std::ifstream file(path);
  if (!file) {
    throw std::runtime_error("cannot read " + path);
  }
  const nlohmann::json rules = nlohmann::json::parse(file);
  if (!rules.is_array()) {
    throw std::runtime_error(path + " does not hold a JSON array");
  }
  return nlohmann::json{{"data", rules}}.dump();
}

void define_options(CLI::App& app, Settings& settings) {
  app.add_option("--host", settings.host, "Address to listen on");
  app.add_option("--port", settings.port, "Port to listen on; 0 picks a free one");
  app.add_option("--port-file", settings.port_file, "Write the port to this file once listening");
  app.add_option("--rules", settings.rules_file, "JSON array of rules to list for every trigger");
  app.add_option("--record", settings.record_file, "Record requests to this file, not stdout");
  app.add_flag("--quiet", settings.quiet, "Record nothing");
  app.add_option("--threads", settings.threads, "Server threads (one per open connection)");
  app.add_option("--token-lifetime", settings.token_lifetime, "Seconds a refreshed token lives");
  app.add_option("--status-health", settings.health_statuses, "Statuses for /health")
      ->delimiter(',');
  app.add_option("--status-rules", settings.rules_statuses, "Statuses for the rule listing")
      ->delimiter(',');
  app.add_option("--status-events", settings.events_statuses, "Statuses for event creation")
      ->delimiter(',');
  app.add_option("--status-refresh", settings.refresh_statuses, "Statuses for token refresh")
      ->delimiter(',');
}

// httplib listens with a backlog of 5, which drops connections when hundreds open at once;
// keeping the listening socket lets `listen` raise it once bound.
void tune_sockets(httplib::Server& server, int& listening) {
  server.set_socket_options([&listening](int fd) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // Inherited by accepted sockets: head and body go out without waiting for an ACK.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    listening = fd;
  });
}

int serve(const Settings& settings) {
  std::ofstream record_file;
  std::ostream* record = &std::cout;
  if (settings.quiet) {
    record = nullptr;
  } else if (!settings.record_file.empty()) {
    record_file.open(settings.record_file, std::ios::app);
    record = &record_file;
  }
  Recorder recorder(record);
  Routes routes{{settings.health_statuses, 200}, {settings.rules_statuses, 200},
                {settings.events_statuses, 201}, {settings.refresh_statuses, 200},
                load_rules(settings.rules_file), settings.token_lifetime};

  httplib::Server server;
  const int threads = std::max(1, settings.threads);
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server.set_keep_alive_max_count(1000000);
  server.set_logger(
      [&recorder](const httplib::Request& request, const httplib::Response& response) {
        recorder.write(describe(request, response));
      });
  int listening = -1;
  tune_sockets(server, listening);
  add_routes(server, routes);

  const int port = settings.port == 0
                       ? server.bind_to_any_port(settings.host)
                       : (server.bind_to_port(settings.host, settings.port) ? settings.port : -1);
  if (port <= 0) {
    std::cerr << "platform-standin: cannot listen on " << settings.host << ":" << settings.port
              << "\n";
    return 1;
  }
  ::listen(listening, SOMAXCONN);
  std::cout << nlohmann::json{{"event", "listening"}, {"port", port}}.dump() << std::endl;
  if (!settings.port_file.empty()) {
    // Renamed into place, so a script polling for the file never reads half a number.
    const std::string partial = settings.port_file + ".partial";
    std::ofstream(partial) << port << "\n";
    std::rename(partial.c_str(), settings.port_file.c_str());
  }
  return server.listen_after_bind() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Local stand-in of the Ondrel platform API");
  Settings settings;
  define_options(app, settings);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error);
  }
  try {
    return serve(settings);
  } catch (const std::exception& error) {
    std::cerr << "platform-standin: " << error.what() << "\n";
    return 1;
  }
}
