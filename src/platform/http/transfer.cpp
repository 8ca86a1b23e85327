#include "platform/http/transfer.hpp"

#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <new>
#include <string_view>

#include "platform/http/token.hpp"

namespace ondrel::http::detail {

namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() &&
         strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

std::string_view trim(std::string_view text) noexcept {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

Result<void> Transfer::attach(std::unique_ptr<EasyHandle> easy, const TransferSettings& settings) {
  easy_ = std::move(easy);
  easy_->clear_error();
  max_body_bytes_ = request_.max_body_bytes.value_or(settings.max_body_bytes);
  if (!is_token(request_.method)) {
    return fail("Invalid HTTP method");
  }
  auto headers = easy_->header_list(request_.headers);
  if (!headers) {
    return std::unexpected(std::move(headers.error()));
  }
  CURL* curl = easy_->get();
  CURLcode code = curl_easy_setopt(curl, CURLOPT_URL, request_.url.c_str());
  if (code == CURLE_OK) {
    code = curl_easy_setopt(curl, CURLOPT_PROXY, settings.proxy.proxy_for(request_.url).c_str());
  }
  if (code == CURLE_OK) {
    code = set_method();
  }
  if (code != CURLE_OK) {
    return fail(curl_easy_strerror(code));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, *headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(curl, CURLOPT_PRIVATE, this);
  return {};
}

std::unique_ptr<EasyHandle> Transfer::detach() {
  return std::move(easy_);
}

CURLcode Transfer::set_method() {
  CURL* curl = easy_->get();
  // The handle may have run a request of another method before; each branch sets every
  // option that one of the others changes.
  CURLcode code = curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
  if (request_.method == "GET") {
    return code == CURLE_OK ? curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L) : code;
  }
  if (code == CURLE_OK) {
    code = curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                            static_cast<curl_off_t>(request_.body.size()));
  }
  if (code == CURLE_OK) {
    code = curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request_.body.data());
  }
  if (code == CURLE_OK && request_.method != "POST") {
    code = curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
  }
  return code;
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self) {
  auto& transfer = *static_cast<Transfer*>(self);
  const std::size_t bytes = size * count;
  if (transfer.body_.size() + bytes > transfer.max_body_bytes_) {
    transfer.body_too_large_ = true;
    return 0;
  }
  try {
    transfer.body_.append(data, bytes);
  } catch (const std::bad_alloc&) {
    return 0;  // libcurl ends the request with a write error
  }
  return bytes;
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  const bool go_on =
      static_cast<Transfer*>(self)->note_header_line(std::string_view(data, size * count));
  return go_on ? size * count : 0;  // 0: libcurl ends the request with a write error
}

// Tells the final response's head from those libcurl reads past: informational answers and
// the redirects it follows. The body callback alone cannot tell, as a response may drop
// before its first body byte. False ends the request.
bool Transfer::note_header_line(std::string_view line) {
  if (final_status_ != 0) {
    return true;  // trailers after the body
  }
  if (starts_with_ignoring_case(line, "HTTP/")) {
    location_seen_ = false;
  } else if (starts_with_ignoring_case(line, "location:")) {
    location_seen_ = !trim(line.substr(9)).empty();
  } else if (trim(line).empty()) {
    long status = 0;
    curl_easy_getinfo(easy_->get(), CURLINFO_RESPONSE_CODE, &status);
    const bool followed = status >= 300 && status < 400 && location_seen_;
    if (status >= 200 && !followed) {
      final_status_ = status;
      return expect_body();
    }
  }
  return true;
}

// A body announced longer than the bound is refused before any of it is read. One announced
// within it gets its whole buffer at once: grown as it arrives, a large body is moved some
// twenty times, and while the last move is made it is held up to three times over.
bool Transfer::expect_body() {
  curl_off_t announced = -1;
  curl_easy_getinfo(easy_->get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (announced < 0) {
    return true;  // not announced: chunked, or until the connection closes
  }
  if (static_cast<std::uint64_t>(announced) > max_body_bytes_) {
    body_too_large_ = true;
    return false;
  }
  try {
    body_.reserve(static_cast<std::size_t>(announced));
  } catch (const std::bad_alloc&) {
    // Grown as it arrives, then, as far as memory goes.
  }
  return true;
}

Result<Response> Transfer::outcome(CURLcode code) {
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(easy_->get(), CURLINFO_RESPONSE_CODE, &status);
    return Response{.status = status, .body = std::move(body_)};
  }
  if (body_too_large_) {
    return failed(fmt::format("Response body larger than {} bytes", max_body_bytes_));
  }
  std::string_view text = easy_->error_text();
  return failed(std::string(text.empty() ? curl_easy_strerror(code) : text));
}

Result<Response> Transfer::interrupted(std::string reason) {
  return failed(std::move(reason));
}

// Before the final head the failure is the request's; after it, only the body's.
Result<Response> Transfer::failed(std::string message) {
  if (final_status_ == 0) {
    return fail(std::move(message));
  }
  return Response{.status = final_status_, .body = fail(std::move(message))};
}

}  // namespace ondrel::http::detail
