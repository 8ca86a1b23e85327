#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace standin {

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body{};
  // Held back this long before it is sent, so tests can see a slow platform.
  std::chrono::milliseconds delay{0};
};

// The status line, the headers and the body, ready to be written; `keep_alive` false adds
// "Connection: close".
std::string serialize(const Response& response, bool keep_alive);

// A JSON answer {"error": message} with that status.
Response error_response(int status, std::string_view message);

// The interim answer to "Expect: 100-continue".
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace standin
