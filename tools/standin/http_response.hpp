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
  // Never sent: the connection is held, unread, until the client closes it, so tests can see a
  // platform that does not answer at all.
  bool silent = false;
};

// What the answer says about the connection: HTTP/1.1 keeps it open unless told otherwise,
// an HTTP/1.0 client only when told so.
enum class ConnectionHeader { None, KeepAlive, Close };

enum class BodyPart { Included, Omitted };  // omitted in answers to HEAD

// The status line, the headers and the body, ready to be written.
std::string serialize(const Response& response, ConnectionHeader connection,
                      BodyPart body = BodyPart::Included);

// A JSON answer {"error": message} with that status.
Response error_response(int status, std::string_view message);

// The interim answer to "Expect: 100-continue".
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace standin
