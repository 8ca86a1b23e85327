#include "platform/observe/exposer.hpp"

#include <CivetServer.h>
#include <civetweb.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ondrel::observe {
namespace {

// The listener threads: two answer scrapes and probes, which never wait on the service.
constexpr std::size_t kThreads = 2;

// The routes of every listener of the process, by listening port.
struct RouteTable {
  std::mutex mutex;
  std::map<int, std::shared_ptr<const Routes>> by_port;

  std::shared_ptr<const Routes> find(int port) {
    std::lock_guard lock(mutex);
    const auto found = by_port.find(port);
    return found == by_port.end() ? nullptr : found->second;
  }
};

RouteTable& route_table() {
  static RouteTable table;
  return table;
}

// civetweb says why it could not start only through its log hook, on the starting thread;
// what it said there goes into the error. Later messages (a client that went away) are
// dropped: they are no fault of the service and would break the log's format.
thread_local std::string* starting_messages = nullptr;

int keep_message(const mg_connection*, const char* message) {
  if (starting_messages != nullptr && message != nullptr) {
    if (!starting_messages->empty()) {
      starting_messages->append("; ");
    }
    starting_messages->append(message);
  }
  return 1;
}

enum class Body { sent, left_out };

// `length`: what Content-Length says, when not the body's own size; none leaves it out.
void send(mg_connection* connection, const Reply& reply, Body body,
          std::optional<std::size_t> length) {
  mg_response_header_start(connection, reply.status);
  mg_response_header_add(connection, "Content-Type", reply.content_type.c_str(), -1);
  mg_response_header_add(connection, "Cache-Control", "no-store", -1);
  if (length) {
    const std::string text = std::to_string(*length);
    mg_response_header_add(connection, "Content-Length", text.c_str(), -1);
  }
  mg_response_header_send(connection);
  if (body == Body::sent && !reply.body.empty()) {
    mg_write(connection, reply.body.data(), reply.body.size());
  }
}

void send(mg_connection* connection, const Reply& reply, Body body) {
  send(connection, reply, body, reply.body.size());
}

constexpr std::string_view kMetricsPath = "/metrics";
// What the library's handler sends with the scrape.
constexpr const char* kMetricsType = "text/plain; charset=utf-8";

// Answers a route of ours and gives its status, or 0 to leave the request to the exposer.
int answer_route(mg_connection* connection) {
  const mg_request_info* request = mg_get_request_info(connection);
  if (request == nullptr || request->local_uri == nullptr) {
    return 0;
  }
  const std::shared_ptr<const Routes> routes = route_table().find(request->server_port);
  if (!routes) {
    return 0;
  }
  const std::string_view path(request->local_uri);
  const std::string_view method = request->request_method ? request->request_method : "";
  if (path == kMetricsPath && method == "HEAD") {
    // The library adds figures of its own to a scrape, which only its handler can write, so
    // the length a GET would have is not known here and is left out, as HTTP allows.
    send(connection, Reply{.content_type = kMetricsType, .body = {}}, Body::left_out, std::nullopt);
    return 200;
  }
  const auto route = routes->find(path);
  if (route == routes->end()) {
    return 0;
  }
  if (method != "GET" && method != "HEAD") {
    send(connection, Reply{.status = 405, .body = "only GET\n"}, Body::sent);
    return 405;
  }
  Reply reply;
  try {
    reply = route->second();
  } catch (const std::exception& error) {
    reply = Reply{.status = 500, .body = std::string(error.what()) + "\n"};
  }
  send(connection, reply, method == "GET" ? Body::sent : Body::left_out);
  return reply.status;
}

// The host a connection to the listener is made to: a wildcard address stands for every one,
// loopback among them.
std::string host_of(const std::string& address) {
  std::string host = address.substr(0, address.rfind(':'));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty() || host == "0.0.0.0") {
    return "127.0.0.1";
  }
  if (host == "::") {
    return "::1";
  }
  return host;
}

// Opens a connection to the listener and drops it; nothing is sent. Failures do not matter:
// the listener may be gone already.
void knock(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    return;
  }
  const int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd >= 0) {
    (void)connect(fd, found->ai_addr, found->ai_addrlen);
    close(fd);
  }
  freeaddrinfo(found);
}

}  // namespace

Result<std::unique_ptr<Exposer>> Exposer::start(const std::string& address, Routes routes) {
  CivetCallbacks callbacks;
  callbacks.begin_request = answer_route;
  callbacks.log_message = keep_message;
  std::string messages;
  starting_messages = &messages;
  std::unique_ptr<prometheus::Exposer> exposer;
  try {
    exposer = std::make_unique<prometheus::Exposer>(address, kThreads, &callbacks);
  } catch (const std::exception& error) {
    starting_messages = nullptr;
    return fail("Failed to listen on " + address,
                Error(messages.empty() ? error.what() : messages));
  }
  starting_messages = nullptr;
  const std::vector<int> ports = exposer->GetListeningPorts();
  if (ports.empty()) {
    return fail("Failed to listen on " + address, Error("no listening port"));
  }
  const auto port = static_cast<std::uint16_t>(ports.front());
  {
    RouteTable& table = route_table();
    std::lock_guard lock(table.mutex);
    table.by_port[port] = std::make_shared<const Routes>(std::move(routes));
  }
  return std::unique_ptr<Exposer>(new Exposer(std::move(exposer), host_of(address), port));
}

Exposer::Exposer(std::unique_ptr<prometheus::Exposer> exposer, std::string host, std::uint16_t port)
    : exposer_(std::move(exposer)), host_(std::move(host)), port_(port) {}

Exposer::~Exposer() {
  {
    RouteTable& table = route_table();
    std::lock_guard lock(table.mutex);
    table.by_port.erase(port_);
  }
  // civetweb's listening thread looks at its stop flag only between polls of its sockets,
  // which wait up to 2 s; a connection ends the poll at once. It must come after the flag is
  // set, somewhere inside the reset, so it is made again every few milliseconds until then.
  std::atomic<bool> stopped = false;
  std::thread waker([this, &stopped] {
    while (!stopped.load()) {
      knock(host_, port_);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  exposer_.reset();
  stopped.store(true);
  waker.join();
}

void Exposer::add(const std::shared_ptr<prometheus::Collectable>& collectable) {
  exposer_->RegisterCollectable(collectable);
}

}  // namespace ondrel::observe
