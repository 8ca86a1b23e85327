/*
 * Turns the bytes at the front of a connection into a request head, says that more are needed, or
 * names the status to refuse them with. parse_head finds the end of the head, cuts it into lines,
 * reads the request line and then the headers, and last works out framing and keep-alive from the
 * complete header list. The reading steps give back an empty optional to go on or a HeadError to
 * stop, and the first error becomes an Invalid result. Nothing is kept between calls, so each call
 * scans the received bytes from their start again.
 */
#include "http_request.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

namespace standin {
namespace {

constexpr std::size_t kMaxContentLengthDigits = 18;  // stays far from overflow

bool is_token_char(unsigned char c) {
  return std::isalnum(c) != 0 ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    // isalnum is undefined for negative values, which a plain char above 0x7f can have, hence the
    // cast.
    return is_token_char(static_cast<unsigned char>(c));
  });
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string_view trim_whitespace(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  // Blank text must leave here, as substr(npos) would throw. Otherwise " a b\t" has first 1 and
  // last 3, so 3 characters are kept: "a b".
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Blank lines before a request line are tolerated, as clients may send one after a body.
std::size_t skip_blank_lines(std::string_view data) {
  std::size_t pos = 0;
  while (pos < data.size() && (data[pos] == '\r' || data[pos] == '\n')) {
    ++pos;
  }
  return pos;
}

// Offset just past the blank line that ends the head, or npos while it has not arrived.
std::size_t find_head_end(std::string_view data, std::size_t start) {
  std::size_t pos = start;
  for (;;) {
    const std::size_t newline = data.find('\n', pos);
    if (newline == std::string_view::npos) {
      return std::string_view::npos;
    }
    const std::size_t length = newline - pos;
    // A line may end in CRLF or in a bare LF, so the blank line has length 1 or 0. For "GET /
    // HTTP/1.1\r\n\r\n" the first newline is at 15, the next line starts at 16 and holds just the
    // CR, and 18 is returned.
    if (length == 0 || (length == 1 && data[pos] == '\r')) {
      return newline + 1;
    }
    pos = newline + 1;
  }
}

HeadParse refuse(int status, std::string reason) {
  HeadParse parse;
  parse.state = HeadParse::State::Invalid;
  parse.error = {status, std::move(reason)};
  return parse;
}

// The lines of the head without their line ends; a stray CR inside a line is an error.
bool split_lines(std::string_view head, std::vector<std::string_view>& lines) {
  std::size_t pos = 0;
  while (pos < head.size()) {
    // The head must end in a newline, as find_head_end ensures: a missing one would give npos, and
    // npos + 1 wraps to 0 and starts the loop over.
    std::size_t newline = head.find('\n', pos);
    std::string_view line = head.substr(pos, newline - pos);
    // One CR belongs to the line end. A line ending in "\r\r\n" keeps the other and is refused
    // below.
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.find('\r') != std::string_view::npos) {
      return false;
    }
    if (!line.empty()) {
      lines.push_back(line);
    }
    pos = newline + 1;
  }
  return true;
}

std::optional<HeadError> read_request_line(std::string_view line, Request& request) {
  // Exactly two spaces are accepted. "GET /a?b=1 HTTP/1.1" has them at 3 and 10, so the target is
  // the 6 characters from 4.
  const std::size_t first = line.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
    return HeadError{400, "malformed request line"};
  }
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (!is_token(method)) {
    return HeadError{400, "malformed method"};
  }
  const bool visible = std::all_of(target.begin(), target.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
  });
  // Only targets that start with a slash pass, so "*" and absolute URIs get 400, as do bytes of
  // 0x7f and above.
  if (target.empty() || target.front() != '/' || !visible) {
    return HeadError{400, "malformed request target"};
  }
  if (version == "HTTP/1.1" || version == "HTTP/1.0") {
    request.minor_version = version.back() - '0';
  } else if (version.size() == 8 && version.starts_with("HTTP/") &&
             std::isdigit(static_cast<unsigned char>(version[5])) && version[6] == '.' &&
             std::isdigit(static_cast<unsigned char>(version[7]))) {
    // The shape decides between the two errors: "HTTP/2.0" is well formed and gets 505, while
    // "HTTP/2" is too short and gets 400.
    return HeadError{505, "unsupported HTTP version"};
  } else {
    return HeadError{400, "malformed HTTP version"};
  }
  request.method = method;
  request.target = target;
  const std::size_t question = target.find('?');
  // With no "?" the count is npos and the whole target becomes the path. "/a?b=1" splits at 2 into
  // "/a" and "b=1"; percent escapes stay as sent.
  request.path = target.substr(0, question);
  if (question != std::string_view::npos) {
    request.query = target.substr(question + 1);
  }
  return std::nullopt;
}

std::optional<HeadError> read_header_line(std::string_view line, Request& request) {
  // front() needs a non-empty line, which split_lines guarantees by dropping blank ones. A
  // continuation line is refused, not joined to the header before it.
  if (line.front() == ' ' || line.front() == '\t') {
    return HeadError{400, "obsolete line folding"};
  }
  const std::size_t colon = line.find(':');
  // The token check also refuses an empty name and a space before the colon, as in "Host : a".
  if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
    return HeadError{400, "malformed header"};
  }
  const std::string_view value = trim_whitespace(line.substr(colon + 1));
  // Tabs inside the value and bytes from 0x80 up are let through.
  const bool clean = std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
  if (!clean) {
    return HeadError{400, "control character in a header value"};
  }
  // Names are stored in lower case because interpret_headers and Request::header compare them with
  // plain equality.
  request.headers.push_back({lower(line.substr(0, colon)), std::string(value)});
  return std::nullopt;
}

std::optional<HeadError> read_content_length(const std::string& value, bool seen,
                                             Request& request) {
  // The check comes before stoull, which would accept a sign or stop quietly at the first
  // non-digit: "+5", "12a" and "5, 5" are all refused.
  const bool digits = !value.empty() && value.size() <= kMaxContentLengthDigits &&
                      std::all_of(value.begin(), value.end(), [](char c) {
                        return std::isdigit(static_cast<unsigned char>(c));
                      });
  if (!digits) {
    return HeadError{400, "malformed Content-Length"};
  }
  // At most 18 digits get here, so the largest value is 999999999999999999, which fits an unsigned
  // long long, and stoull cannot throw.
  const std::size_t length = std::stoull(value);
  // Repeated headers may agree as numbers, so "5" and "05" pass together. The flag is needed
  // because content_length starts at 0, with which a first value of 5 would seem to conflict.
  if (seen && length != request.content_length) {
    return HeadError{400, "conflicting Content-Length headers"};
  }
  request.content_length = length;
  return std::nullopt;
}

// What the headers mean for framing and the connection's life.
std::optional<HeadError> interpret_headers(Request& request, const Limits& limits) {
  // The flags gather over the whole list, so several Connection headers count as one.
  bool length_seen = false;
  bool close = false;
  bool keep_alive = false;
  for (const Header& header : request.headers) {
    if (header.name == "content-length") {
      if (auto error = read_content_length(header.value, length_seen, request)) {
        return error;
      }
      length_seen = true;
    } else if (header.name == "transfer-encoding") {
      // Refused whatever its value, even beside a Content-Length, since the length is the only
      // framing a body can have here.
      return HeadError{501, "Transfer-Encoding is not supported"};
    } else if (header.name == "expect") {
      if (!equals_ignoring_case(header.value, "100-continue")) {
        return HeadError{417, "unsupported expectation"};
      }
      request.expects_continue = true;
    } else if (header.name == "connection") {
      std::string_view rest = header.value;
      // Walks the comma-separated options. "keep-alive, x" yields "keep-alive", then " x" trimmed
      // to "x", and the missing comma empties the rest and ends the loop.
      while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view option = trim_whitespace(rest.substr(0, comma));
        close = close || equals_ignoring_case(option, "close");
        keep_alive = keep_alive || equals_ignoring_case(option, "keep-alive");
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    }
  }
  // A body of exactly the limit passes: by default 8388608 bytes are accepted and 8388609 get 413.
  if (request.content_length > limits.max_body_bytes) {
    return HeadError{413, "body larger than the limit"};
  }
  // "close" wins over everything. Without it HTTP/1.1 stays open, and HTTP/1.0 does so only if
  // "keep-alive" was given.
  request.keep_alive = !close && (request.minor_version == 1 || keep_alive);
  return std::nullopt;
}

}  // namespace

const std::string* Request::header(std::string_view name) const {
  for (const Header& header : headers) {
    if (header.name == name) {
      // Points into the request's own list, so it holds only while the request lives and its
      // headers are not changed.
      return &header.value;
    }
  }
  return nullptr;
}

HeadParse parse_head(std::string_view received, const Limits& limits) {
  const std::size_t start = skip_blank_lines(received);
  const std::size_t end = find_head_end(received, start);
  if (end == std::string_view::npos) {
    // Bounds how much a peer can send without ever ending its head. By default 16384 unfinished
    // bytes still count as Incomplete, and one more gets 431.
    if (received.size() > limits.max_head_bytes) {
      return refuse(431, "head larger than the limit");
    }
    return {};
  }
  // Compares the head's end, not the size received, because body bytes may already follow. Skipped
  // blank lines count towards the limit.
  if (end > limits.max_head_bytes) {
    return refuse(431, "head larger than the limit");
  }
  std::vector<std::string_view> lines;
  if (!split_lines(received.substr(start, end - start), lines) || lines.empty()) {
    return refuse(400, "malformed line end");
  }
  // The request line is not a header, hence the minus one; the check above rules out an empty
  // list, for which it would wrap.
  if (lines.size() - 1 > limits.max_headers) {
    return refuse(431, "too many headers");
  }
  HeadParse parse;
  auto error = read_request_line(lines.front(), parse.request);
  for (std::size_t i = 1; !error && i < lines.size(); ++i) {
    error = read_header_line(lines[i], parse.request);
  }
  if (!error) {
    error = interpret_headers(parse.request, limits);
  }
  if (error) {
    return refuse(error->status, std::move(error->reason));
  }
  parse.state = HeadParse::State::Complete;
  // Counted from the first received byte, skipped blank lines included, so the body starts at this
  // offset.
  parse.head_bytes = end;
  return parse;
}

}  // namespace standin
