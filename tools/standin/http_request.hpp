#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// An HTTP/1.x request as the stand-in's server reads it: a head, then a body of exactly
// Content-Length bytes. The reader is pure, so every malformed input is answered with a status
// instead of reaching a route.
namespace standin {

struct Header {
  std::string name;  // lower case, as header names compare case-insensitively
  std::string value;
};

struct Request {
  std::string method;
  std::string target;  // as sent
  std::string path;    // the target up to "?"
  std::string query;   // after "?", empty when there is none
  int minor_version = 1;
  std::vector<Header> headers;
  std::size_t content_length = 0;
  bool keep_alive = true;
  bool expects_continue = false;
  std::string body;

  // The value of the first header of that lower-case name, or null.
  const std::string* header(std::string_view name) const;
};

struct Limits {
  std::size_t max_head_bytes = 16 * 1024;
  std::size_t max_body_bytes = 8 * 1024 * 1024;
  std::size_t max_headers = 100;
};

// Why a head was refused: the status to answer with and a short reason for the record.
struct HeadError {
  int status = 400;
  std::string reason;
};

struct HeadParse {
  enum class State { Incomplete, Complete, Invalid };
  State state = State::Incomplete;
  std::size_t head_bytes = 0;  // Complete: bytes of the head, its blank line included
  Request request;             // Complete: everything but the body
  HeadError error;             // Invalid
};

// Reads the head at the start of the bytes received so far on a connection.
HeadParse parse_head(std::string_view received, const Limits& limits);

}  // namespace standin
