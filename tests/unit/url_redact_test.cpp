#include "platform/url_redact.hpp"

#include <gtest/gtest.h>

namespace ondrel {
namespace {

TEST(RedactUserinfo, HidesCredentialsAndKeepsEverythingElse) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:8080/platform", "http://127.0.0.1:8080/platform"},
      {"https://user:secret@api.local/x?y=1", "https://***:***@api.local/x?y=1"},
      {"https://user:p@ss@api.local", "https://***:***@api.local"},
      {"http://token@api.local", "http://***:***@api.local"},
      {"http://api.local/path@not-userinfo", "http://api.local/path@not-userinfo"},
      {"http://api.local?q=a@b", "http://api.local?q=a@b"},
      {"not a url", "not a url"},
  };
  for (const auto& [url, logged] : cases) {
    EXPECT_EQ(redact_userinfo(url), logged) << url;
  }
}

}  // namespace
}  // namespace ondrel
