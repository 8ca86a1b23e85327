#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/error.hpp"

// What the process's HTTP client takes and gives: requests, responses and the engine's
// settings. The engine itself is in platform/http_engine.hpp.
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
};

struct Response {
  // The status of the final response, after redirects.
  long status = 0;
  // The body read to its end, or why it could not be (the connection dropped or the
  // request's time-out passed after the response head had arrived).
  Result<std::string> body = std::string();
};

struct Options {
  // For the whole request, redirects included, from sending until the body has been read.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
  // Number of curl multi handles, each on its own loop thread; 0 lets the engine choose.
  unsigned handles = 0;
  // Idle connections each handle keeps for reuse.
  unsigned pooled_connections = 512;
  // A longer response body ends the request with a body error instead of exhausting memory.
  std::size_t max_body_bytes = std::size_t(64) << 20;
  // A CA bundle to trust instead of the system store (tests only).
  std::string ca_file = {};
};

}  // namespace ondrel::http
