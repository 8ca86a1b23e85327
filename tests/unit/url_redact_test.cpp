#include "platform/url_redact.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace ondrel {
namespace {

struct Case {
  const char* url;
  const char* logged;
};

// A password may hold "/", "?", "#" or "@" unencoded, so the URL alone cannot tell where a
// user name and password end: everything up to the last "@" is hidden, even when the "@"
// might belong to a path, a query or a fragment.
const Case kCases[] = {
    {"http://127.0.0.1:8080/platform", "http://127.0.0.1:8080/platform"},
    {"https://user:secret@api.local/x?y=1", "https://***:***@api.local/x?y=1"},
    {"https://user:se@cret@api.local", "https://***:***@api.local"},
    {"http://token@api.local", "http://***:***@api.local"},
    {"http://@api.local", "http://***:***@api.local"},
    {"http://user:se/cret@host", "http://***:***@host"},
    {"http://user:se#cret@host/x", "http://***:***@host/x"},
    {"http://user:se?cret@host/x", "http://***:***@host/x"},
    {"http://user:1234/ss@host:80/x", "http://***:***@host:80/x"},
    {"http://user:se@cr/et@host/x", "http://***:***@host/x"},
    {"http://api.local/path@elsewhere", "http://***:***@elsewhere"},
    {"http://api.local/x?q=a@b#f", "http://***:***@b#f"},
    {"HTTPS://user:secret@host", "HTTPS://***:***@host"},
    {"http:/user:secret@host", "http:/***:***@host"},
    {"http:///user:secret@host", "http:///***:***@host"},
    {"http://api.local/path", "http://api.local/path"},
    {"not a url", "not a url"},
    {"", ""},
};

TEST(RedactUserinfo, HidesEverythingUpToTheLastAt) {
  for (const auto& [url, logged] : kCases) {
    EXPECT_EQ(redact_userinfo(url), logged) << url;
  }
}

// libcurl's own reading of a URL decides which credentials it sends.
struct CurlCredentials {
  std::optional<std::string> user;
  std::optional<std::string> password;
};

std::optional<CurlCredentials> curl_credentials(const char* url) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (curl_url_set(handle.get(), CURLUPART_URL, url, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  const auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(handle.get(), which, &text, 0) != CURLUE_OK) {
      return std::nullopt;
    }
    std::string copy(text);
    curl_free(text);
    return copy;
  };
  return CurlCredentials{part(CURLUPART_USER), part(CURLUPART_PASSWORD)};
}

TEST(RedactUserinfo, LeavesNothingThatLibcurlWouldSendAsCredentials) {
  for (const auto& [url, logged] : kCases) {
    const std::string redacted = redact_userinfo(url);
    const std::optional<CurlCredentials> original = curl_credentials(url);
    if (original && original->password && !original->password->empty()) {
      EXPECT_EQ(redacted.find(*original->password), std::string::npos) << url;
    }
    const std::optional<CurlCredentials> shown = curl_credentials(redacted.c_str());
    if (shown) {
      EXPECT_TRUE(!shown->user || *shown->user == "***") << redacted;
      EXPECT_TRUE(!shown->password || *shown->password == "***") << redacted;
    }
  }
}

}  // namespace
}  // namespace ondrel
