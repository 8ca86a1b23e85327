#include "platform/observe/exposer.hpp"

#include <CivetServer.h>
#include <civetweb.h>

#include <exception>
#include <mutex>
#include <string_view>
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

void send(mg_connection* connection, const Reply& reply, bool with_body) {
  mg_response_header_start(connection, reply.status);
  mg_response_header_add(connection, "Content-Type", reply.content_type.c_str(), -1);
  mg_response_header_add(connection, "Cache-Control", "no-store", -1);
  const std::string length = std::to_string(reply.body.size());
  mg_response_header_add(connection, "Content-Length", length.c_str(), -1);
  mg_response_header_send(connection);
  if (with_body && !reply.body.empty()) {
    mg_write(connection, reply.body.data(), reply.body.size());
  }
}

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
  const auto route = routes->find(std::string_view(request->local_uri));
  if (route == routes->end()) {
    return 0;
  }
  const std::string_view method = request->request_method ? request->request_method : "";
  if (method != "GET" && method != "HEAD") {
    send(connection, Reply{.status = 405, .body = "only GET\n"}, true);
    return 405;
  }
  Reply reply;
  try {
    reply = route->second();
  } catch (const std::exception& error) {
    reply = Reply{.status = 500, .body = std::string(error.what()) + "\n"};
  }
  send(connection, reply, method == "GET");
  return reply.status;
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
  return std::unique_ptr<Exposer>(new Exposer(std::move(exposer), port));
}

Exposer::Exposer(std::unique_ptr<prometheus::Exposer> exposer, std::uint16_t port)
    : exposer_(std::move(exposer)), port_(port) {}

Exposer::~Exposer() {
  {
    RouteTable& table = route_table();
    std::lock_guard lock(table.mutex);
    table.by_port.erase(port_);
  }
  exposer_.reset();
}

void Exposer::add(const std::shared_ptr<prometheus::Collectable>& collectable) {
  exposer_->RegisterCollectable(collectable);
}

}  // namespace ondrel::observe
