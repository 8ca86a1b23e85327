/*
 * Turns a Response into the bytes of an HTTP/1.1 answer, and builds the JSON answers that report
 * errors. The status decides whether a body and the headers describing it are written at all, and
 * the caller decides what is said about the connection. The delay and silent fields have no effect
 * here.
 */
#include "http_response.hpp"

#include <fmt/format.h>

#include "json_text.hpp"

namespace standin {
namespace {

// Only what the stand-in answers needs a phrase; clients read the code, not the phrase.
std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 417:
      return "Expectation Failed";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Status";
  }
}

// 1xx, 204 and 304 answers carry no body, so they get no Content-Length either.
bool has_body(int status) {
  return status >= 200 && status != 204 && status != 304;
}

}  // namespace

std::string serialize(const Response& response, ConnectionHeader connection, BodyPart body) {
  std::string out;
  out.reserve(128 + response.body.size());
  fmt::format_to(std::back_inserter(out), "HTTP/1.1 {} {}\r\n", response.status,
                 reason(response.status));
  // A body set on a 204 answer is dropped here and below, so the bytes on the wire end at the
  // blank line.
  if (has_body(response.status)) {
    // The length is that of the full body even when the body is omitted, so an answer to HEAD
    // carries the same headers as one to GET.
    fmt::format_to(std::back_inserter(out), "Content-Type: {}\r\nContent-Length: {}\r\n",
                   response.content_type, response.body.size());
  }
  // None adds no line and leaves the protocol version's default in force.
  if (connection == ConnectionHeader::KeepAlive) {
    out.append("Connection: keep-alive\r\n");
  } else if (connection == ConnectionHeader::Close) {
    out.append("Connection: close\r\n");
  }
  out.append("\r\n");
  if (has_body(response.status) && body == BodyPart::Included) {
    out.append(response.body);
  }
  return out;
}

Response error_response(int status, std::string_view message) {
  // The content type keeps its default, application/json, which matches the body that error_body
  // builds.
  return {.status = status, .body = error_body(message)};
}

}  // namespace standin
