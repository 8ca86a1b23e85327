#pragma once

// Observation (platform/observe/): how a long-running service is watched from outside. A
// Prometheus pull listener that also answers a few GET routes of the owner's (exposer), a
// lock-free histogram for figures taken on a hot path (histogram), figures computed at each
// scrape (scrape_gauges), the standard process figures read from /proc (process_metrics)
// and systemd's notification protocol (notify).

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/error.hpp"

namespace ondrel::observe {

// One answer of a route, sent whole.
struct Reply {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

// Called on one of the listener's threads, possibly on several at once.
using Route = std::function<Reply()>;
// By exact path ("/healthz"); the query string is ignored.
using Routes = std::map<std::string, Route, std::less<>>;

// prometheus-cpp's pull exposer (civetweb underneath) on one address, serving the registered
// collectables on /metrics, and besides them the owner's routes on the same port: civetweb
// shows every request to a begin_request hook before the exposer's own handlers, so the
// routes are answered there and /metrics stays the library's, compression included; HEAD of
// /metrics, which the library leaves unanswered, is answered there too, with the headers of a
// scrape but its length. Any other path is the exposer's 404.
//
// civetweb hands the hook no pointer of ours (the exposer keeps its server to itself), so
// the routes are found through a process-wide table keyed by the listening port; two
// listeners in one process (tests) each find their own.
class Exposer {
 public:
  // Listens on `address`, "host:port" (port 0: one the system chooses), with a few threads
  // of its own. Fails when the address cannot be bound.
  static Result<std::unique_ptr<Exposer>> start(const std::string& address, Routes routes);

  // Stops answering the routes, then closes the listener and joins its threads, within
  // milliseconds.
  ~Exposer();
  Exposer(const Exposer&) = delete;
  Exposer& operator=(const Exposer&) = delete;

  // Collected at each scrape of /metrics; the exposer holds it weakly.
  void add(const std::shared_ptr<prometheus::Collectable>& collectable);

  // The port listened on, the chosen one when 0 was asked for.
  std::uint16_t port() const noexcept { return port_; }

 private:
  Exposer(std::unique_ptr<prometheus::Exposer> exposer, std::string host, std::uint16_t port);

  std::unique_ptr<prometheus::Exposer> exposer_;
  // Where a connection reaches the listener.
  const std::string host_;
  std::uint16_t port_;
};

}  // namespace ondrel::observe
