#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"

// What the process's HTTP client takes and gives: requests, responses and the engine's
// settings. The engine itself is in platform/http/engine.hpp.
namespace ondrel::http {

struct Header {
  std::string name;
  std::string value;

  bool operator==(const Header&) const = default;
};

struct Request {
  std::string method;  // "GET" or "POST"; other methods are sent as given
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // A longer response body ends the request with a body error; unset, the engine's
  // Options::max_body_bytes holds. For the few answers that may be far larger than the rest.
  std::optional<std::size_t> max_body_bytes = std::nullopt;
};

struct Response {
  // The status of the final response, after redirects.
  long status = 0;
  // The body read to its end, or why it could not be (the connection dropped or the
  // request's time-out passed after the response head had arrived).
  Result<std::string> body = std::string();
};

// Measured with bench/event_creation_bench against the platform stand-in on loopback, two
// handles and 512 requests sent at once: bounds of 64, 128 and 256 gave the same rate, the
// highest, with the stand-in spending about 50 us on each request; all 512 at once were a
// fifth slower, the stand-in spending about 100 us on each for the extra connections. 256, the
// most of those, leaves room for a server farther away, which needs more requests under way
// to cover its round trips, and a service with the usual 1,024 descriptors keeps three
// quarters of them for everything else.
inline constexpr unsigned DEFAULT_MAX_CONCURRENT_REQUESTS = 256;

struct Options {
  // For the whole request, redirects included, from sending until the body has been read. The
  // time a request waits for its turn (see max_concurrent_requests) does not count, unless it
  // travels on a ticket: the requests of a ticket share one time-out from the first one's call
  // to send, their waits included.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
  // Number of curl multi handles, each on its own loop thread; 0 lets the engine choose.
  unsigned handles = 0;
  // Idle connections each handle keeps for reuse.
  unsigned pooled_connections = 512;
  // Requests that run at once in the whole engine, shared evenly among its handles (each
  // runs at least one); later ones wait their turn, on each handle in the order they were
  // sent. This bounds the connections, and with them the descriptors, that a burst opens.
  unsigned max_concurrent_requests = DEFAULT_MAX_CONCURRENT_REQUESTS;
  // A longer response body ends the request with a body error instead of exhausting memory;
  // a request may set a bound of its own.
  std::size_t max_body_bytes = std::size_t(64) << 20;
  // A CA bundle to trust instead of the system store, as a platform with a private CA needs.
  std::string ca_file = {};
};

}  // namespace ondrel::http
